#include "common/clock.h"

#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>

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

// Its state is shared with the wake-ups it has posted, which may run after the timer is gone.
class ManualClock::ManualTimer final : public Timer {
 public:
  ManualTimer(const ManualClock& clock, asio::any_io_executor executor)
      : clock_(clock), state_(std::make_shared<State>(std::move(executor))) {}
  ~ManualTimer() override { Abort(); }

  void ExpiresAfter(std::chrono::steady_clock::duration after) override {
    Abort();
    state_->deadline = clock_.Now() + after;
  }
  void Cancel() override { Abort(); }
  void AsyncWait(Handler handler) override {
    Abort();
    state_->pending = std::move(handler);
    // A wait in progress keeps its event loop running, as an Asio timer's does.
    state_->work = asio::prefer(state_->executor, asio::execution::outstanding_work.tracked);
    const auto wake = [state = state_] {
      asio::post(state->executor, [state] {
        if (state->pending) Finish(*state, {});
      });
    };
    if (clock_.Now() >= state_->deadline) return wake();
    clock_.Add({state_->deadline, state_.get(), wake});
  }

 private:
  struct State {
    explicit State(asio::any_io_executor e) : executor(std::move(e)) {}
    asio::any_io_executor executor;
    Clock::TimePoint deadline{};
    // Set while a wait is in progress; touched on the executor only.
    Handler pending;
    asio::any_io_executor work;
  };

  static void Finish(State& state, boost::system::error_code ec) {
    Handler handler = std::exchange(state.pending, {});
    state.work = {};
    handler(ec);
  }

  void Abort() {
    clock_.Remove(state_.get());
    if (!state_->pending) return;
    asio::post(state_->executor, [handler = std::exchange(state_->pending, {}),
                                  work = std::exchange(state_->work, {})] { handler(asio::error::operation_aborted); });
  }

  const ManualClock& clock_;
  std::shared_ptr<State> state_;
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
