// The time that the session's timers follow: the steady clock, or a test's manual clock, so that
// timeouts, retries and orderings run in milliseconds and the same way every time.
//
// Threading: every member of Clock and ManualClock may be called from any thread. A Timer belongs
// to the thread of its executor, like an Asio timer; its handlers run there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>

#include "common/stop_token.h"

namespace qb {

class Timer {
 public:
  using Handler = std::function<void(boost::system::error_code)>;
  virtual ~Timer() = default;

  // Sets the deadline; a wait in progress completes with operation_aborted, as with Asio's.
  virtual void ExpiresAfter(std::chrono::steady_clock::duration after) = 0;
  // A wait in progress completes with operation_aborted.
  virtual void Cancel() = 0;
  // Completes on the timer's executor: without error at the deadline, or aborted.
  virtual void AsyncWait(Handler handler) = 0;

  // The same for a coroutine: co_await timer.Wait(boost::asio::as_tuple(boost::asio::use_awaitable)).
  template <class Token>
  auto Wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          // A cancelled coroutine (one that lost an awaitable `||`) cancels the wait, as Asio's do.
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.assign([this](boost::asio::cancellation_type) { Cancel(); });
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          AsyncWait([shared, slot](boost::system::error_code ec) mutable {
            if (slot.is_connected()) slot.clear();
            (*shared)(ec);
          });
        },
        token);
  }
};

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Blocks until Now() has passed `after` from now, or `stop` was requested (true then).
  virtual bool SleepFor(std::chrono::steady_clock::duration after, const StopToken& stop) const = 0;
  virtual std::unique_ptr<Timer> MakeTimer(const boost::asio::any_io_executor& executor) const = 0;

  // SleepFor for a coroutine, on a timer of its executor: true once `after` has passed (at once
  // when it is not positive); false when the coroutine was cancelled first, for example by losing
  // an awaitable `||`.
  boost::asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration after) const;

  // The steady clock; one for the whole process, and it holds nothing.
  static const Clock& Steady();
};

// Time that moves only when the test says so.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override;
  bool SleepFor(std::chrono::steady_clock::duration after, const StopToken& stop) const override;
  std::unique_ptr<Timer> MakeTimer(const boost::asio::any_io_executor& executor) const override;

  // Moves the time on, and wakes every timer and sleeper whose deadline it reached.
  void Advance(std::chrono::steady_clock::duration by);
  // How many timers and sleepers wait now: a test waits for this before it advances the time.
  size_t Waiters() const;
  bool AwaitWaiters(size_t count, std::chrono::milliseconds bound) const;

 private:
  class ManualTimer;
  struct Waiter {
    TimePoint deadline;
    const void* owner;
    std::function<void()> wake;
  };
  void Add(Waiter waiter) const;
  void Remove(const void* owner) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  TimePoint now_{};
  mutable std::vector<Waiter> waiters_;
};

}  // namespace qb
