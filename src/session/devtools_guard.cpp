#include "session/devtools_guard.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/duration.h"
#include "common/go_format.h"
#include "common/no_throw.h"

namespace qb::session {

boost::asio::awaitable<void> DevToolsGuard::Watch(std::shared_ptr<tunnel::SessionContext> context,
                                                  std::function<void(Error)> fail) {
  context_ = context;
  fail_ = std::move(fail);
  if (up_ || failed_) co_return;
  timer_->ExpiresAfter(limit_);
  using namespace boost::asio::experimental::awaitable_operators;
  // Up or failed meanwhile cancels the wait; a terminated session needs no verdict.
  auto woke = co_await (timer_->Wait(kNoThrow) || context->Wait());
  if (woke.index() != 0 || std::get<0>(std::get<0>(woke)) || up_ || failed_) co_return;
  Fail(Errorf("the DevTools tunnel has not come up within %s of the session's creation",
              std::chrono::duration_cast<Duration>(limit_)));
}

void DevToolsGuard::Up() {
  up_ = true;
  timer_->Cancel();
}

void DevToolsGuard::LoginRefused(const Error& cause) {
  if (failed_) return;
  Fail(Errorf("the platform refused the DevTools tunnel's login: %w", cause));
}

void DevToolsGuard::Fail(Error cause) {
  // A terminated session needs no verdict.
  if (context_ && context_->done()) return;
  failed_ = true;
  timer_->Cancel();
  if (fail_) fail_(std::move(cause));
}

}  // namespace qb::session
