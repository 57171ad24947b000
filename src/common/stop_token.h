// A request to stop that a thread shares with whoever may ask it to end early, and a thread that
// joins when it is destroyed. std::stop_token and std::jthread are not in every C++ library the
// bridge is built with, so these small types stand in for them on every system.
//
// Threading: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qb {

class StopToken {
 public:
  // A token that is never asked to stop.
  StopToken() = default;

  bool stop_requested() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->stopped;
  }

  // Waits at most `limit`; true when a stop was requested, before or meanwhile.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> limit) const {
    if (!state_) {
      std::this_thread::sleep_for(limit);
      return false;
    }
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [this] { return state_->stopped; });
  }

 private:
  friend class StopSource;
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool stopped = false;
  };
  explicit StopToken(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class StopSource {
 public:
  StopSource() : state_(std::make_shared<StopToken::State>()) {}

  StopToken token() const { return StopToken(state_); }

  void RequestStop() const {
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
    }
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<StopToken::State> state_;
};

// A thread that is joined, never detached, when its owner lets it go.
class JoiningThread {
 public:
  JoiningThread() = default;
  template <class F>
  explicit JoiningThread(F&& body) : thread_(std::forward<F>(body)) {}
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&& other) noexcept {
    Join();
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~JoiningThread() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

}  // namespace qb
