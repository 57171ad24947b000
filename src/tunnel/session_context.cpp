#include "tunnel/session_context.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.h"

namespace qb::tunnel {

std::shared_ptr<SessionContext> SessionContext::Create(asio::any_io_executor executor) {
  return std::shared_ptr<SessionContext>(new SessionContext(std::move(executor)));
}

SessionContext::SessionContext(asio::any_io_executor executor)
    : executor_(executor), wake_(executor, asio::steady_timer::time_point::max()) {}

void SessionContext::Cancel() {
  if (done_.exchange(true, std::memory_order_acq_rel)) return;
  // Set first, so a waiter that starts after this point sees it without the timer; the timer
  // itself belongs to the I/O thread.
  asio::post(executor_, [self = shared_from_this()]() { self->wake_.cancel(); });
}

asio::awaitable<void> SessionContext::Wait() {
  while (!done()) {
    co_await wake_.async_wait(kNoThrow);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace qb::tunnel
