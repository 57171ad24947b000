#include "common/clock.h"

#include <cstdint>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/no_throw.h"

namespace qb {
namespace {

namespace asio = boost::asio;

class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(const asio::any_io_executor& executor) : timer_(executor) {}
  void ExpiresAfter(std::chrono::steady_clock::duration after) override { timer_.expires_after(after); }
  void Cancel() override { timer_.cancel(); }
  void AsyncWait(Handler handler) override { timer_.async_wait(std::move(handler)); }

 private:
  asio::steady_timer timer_;
};

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(std::chrono::steady_clock::duration after, const StopToken& stop) const override {
    return stop.WaitFor(after);
  }
  std::unique_ptr<Timer> MakeTimer(const asio::any_io_executor& executor) const override {
    return std::make_unique<SteadyTimer>(executor);
  }
};

}  // namespace

const Clock& Clock::Steady() {
  static const SteadyClock steady;
  return steady;
}

asio::awaitable<bool> Clock::Sleep(std::chrono::steady_clock::duration after) const {
  if (after <= after.zero()) co_return true;
  const auto executor = co_await asio::this_coro::executor;
  const std::unique_ptr<Timer> timer = MakeTimer(executor);
  timer->ExpiresAfter(after);
  const auto [ec] = co_await timer->Wait(kNoThrow);
  co_return !ec;
}

// An Asio timer that never falls due by itself: the clock's wake-up cancels it, marked as
// reached. Its wait in progress is thus the event loop's, as any Asio timer's is: it keeps the
// loop running, and a loop destroyed before it completes destroys it along with its coroutine.
class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(const ManualClock& clock, const asio::any_io_executor& executor)
      : clock_(clock), state_(std::make_shared<State>(executor)) {}
  ~ManualTimer() override { clock_.Remove(state_.get()); }

  void ExpiresAfter(std::chrono::steady_clock::duration after) override {
    Cancel();
    deadline_ = clock_.Now() + after;
  }
  void Cancel() override {
    clock_.Remove(state_.get());
    ++state_->wait;  // a wake-up already posted for the wait being cancelled finds it gone
    state_->timer.cancel();
  }
  void AsyncWait(Handler handler) override {
    Cancel();
    auto reached = std::make_shared<bool>(false);
    state_->timer.async_wait([reached, handler = std::move(handler)](boost::system::error_code) {
      handler(*reached ? boost::system::error_code() : asio::error::operation_aborted);
    });
    // Called by Advance on any thread: it only posts to the timer's own.
    const auto wake = [executor = state_->timer.get_executor(), weak = std::weak_ptr(state_), wait = state_->wait,
                       reached] {
      asio::post(executor, [weak, wait, reached] {
        const auto state = weak.lock();
        if (!state || state->wait != wait) return;
        *reached = true;
        state->timer.cancel();
      });
    };
    if (clock_.Now() >= deadline_) return wake();
    clock_.Add({deadline_, state_.get(), wake});
  }

 private:
  // Touched on the timer's executor only.
  struct State {
    explicit State(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    uint64_t wait = 0;  // counts the waits, so that a late wake-up knows its own
  };

  const ManualClock& clock_;
  std::shared_ptr<State> state_;
  Clock::TimePoint deadline_{};
};

Clock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepFor(std::chrono::steady_clock::duration after, const StopToken& stop) const {
  auto reached = std::make_shared<bool>(false);
  const TimePoint deadline = Now() + after;
  Add({deadline, reached.get(), [reached] { *reached = true; }});
  std::unique_lock lock(mu_);
  // The stop request has no wake-up of its own: it is looked at every millisecond.
  while (!changed_.wait_for(lock, std::chrono::milliseconds(1), [&] { return *reached; })) {
    lock.unlock();
    const bool stopped = stop.stop_requested();
    lock.lock();
    if (stopped && !*reached) {
      std::erase_if(waiters_, [&](const Waiter& w) { return w.owner == reached.get(); });
      changed_.notify_all();
      return true;
    }
  }
  return false;
}

std::unique_ptr<Timer> ManualClock::MakeTimer(const asio::any_io_executor& executor) const {
  return std::make_unique<ManualTimer>(*this, executor);
}

void ManualClock::Advance(std::chrono::steady_clock::duration by) {
  {
    std::lock_guard lock(mu_);
    now_ += by;
    const auto reached = [this](const Waiter& w) { return w.deadline <= now_; };
    // A wake-up only posts to a timer's executor or sets a sleeper's flag: both fine under the lock.
    for (const auto& waiter : waiters_) {
      if (reached(waiter)) waiter.wake();
    }
    std::erase_if(waiters_, reached);
  }
  changed_.notify_all();
}

size_t ManualClock::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

bool ManualClock::AwaitWaiters(size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, bound, [&] { return waiters_.size() >= count; });
}

void ManualClock::Add(Waiter waiter) const {
  {
    std::lock_guard lock(mu_);
    waiters_.push_back(std::move(waiter));
  }
  changed_.notify_all();
}

void ManualClock::Remove(const void* owner) const {
  {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [owner](const Waiter& w) { return w.owner == owner; });
  }
  changed_.notify_all();
}

}  // namespace qb
