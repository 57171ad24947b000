// The time that the I/O thread's coroutines wait on, as an interface so that tests can drive it:
// keepalives and re-dial back-offs then run in milliseconds, in a forced order.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "common/duration.h"

namespace qb::net {

class CoroutineClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~CoroutineClock() = default;

  virtual TimePoint Now() const = 0;
  // True once `d` has passed (at once when it is not positive); false when the awaiting
  // operation was cancelled first, for example by losing an awaitable `||`.
  virtual boost::asio::awaitable<bool> Sleep(Duration d) = 0;
};

// The machine's steady clock.
class SteadyCoroutineClock final : public CoroutineClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<bool> Sleep(Duration d) override;
};

}  // namespace qb::net
