#include "common/worker_threads.h"

namespace qb {

WorkerThreads::~WorkerThreads() {
  RequestStop();
  std::vector<JoiningThread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Each thread joins as `threads` goes.
}

bool WorkerThreads::Start(std::function<void(StopToken)> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  ++running_;
  threads_.emplace_back([this, job = std::move(job), stop = stop_.token()] {
    job(stop);
    std::lock_guard done(mu_);
    --running_;
    ended_.notify_all();
  });
  return true;
}

void WorkerThreads::RequestStop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  stop_.RequestStop();
}

bool WorkerThreads::WaitAll(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return ended_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace qb
