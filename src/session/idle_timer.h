// Ends a session that no new proxy channel has reached for the session timeout.
//
// Threading: the I/O thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/clock.h"
#include "common/duration.h"
#include "log/logger.h"

namespace qb::session {

class IdleTimer {
 public:
  // Without a positive timeout the timer never runs.
  IdleTimer(const Logger& logger, const boost::asio::any_io_executor& io, Duration timeout, const Clock& clock)
      : logger_(logger), timeout_(timeout), timer_(clock.MakeTimer(io)) {}

  // Starts the count when there is a timeout; true when there is.
  bool Start();
  // Starts the count again; does nothing before Start.
  void Restart();
  // Completes when the count ran out (true), or when the wait failed otherwise (false).
  boost::asio::awaitable<bool> RunOut();

 private:
  const Logger& logger_;
  const Duration timeout_;
  const std::unique_ptr<Timer> timer_;
  bool running_ = false;
};

}  // namespace qb::session
