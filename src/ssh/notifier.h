// A condition that coroutines of one executor wait on: Wait() suspends until the next Notify().
// Waiters re-check their condition after waking; there is no lost wake-up because checking and
// waiting happen without a suspension in between on the single I/O thread.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.h"

namespace qb::ssh {

namespace asio = boost::asio;

class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& executor) : timer_(executor) {
    // The expiry is set once: changing it would cancel the other waiters.
    timer_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<void> Wait() { co_await timer_.async_wait(kNoThrow); }

  void Notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace qb::ssh
