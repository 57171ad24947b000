#include "session/idle_timer.h"

#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.h"
#include "common/texts.h"

namespace qb::session {

namespace asio = boost::asio;

bool IdleTimer::Start() {
  logger_.Infof(texts::kSessionTimeout, timeout_);
  if (timeout_ <= Duration(0)) return false;
  timer_->ExpiresAfter(timeout_);
  running_ = true;
  return true;
}

void IdleTimer::Restart() {
  if (!running_) return;
  timer_->ExpiresAfter(timeout_);
  logger_.Debugf(texts::kTimeoutReset, TimePoint::Now().Add(timeout_));
}

asio::awaitable<bool> IdleTimer::RunOut() {
  for (;;) {
    auto [ec] = co_await timer_->Wait(kNoThrow);
    // A restart cancels the wait; only a wait that ran out counts.
    if (!ec) break;
    if (ec != asio::error::operation_aborted) co_return false;
  }
  logger_.Infof(texts::kTimedOut, timeout_);
  co_return true;
}

}  // namespace qb::session
