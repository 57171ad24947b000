// Threads for blocking work (the platform's REST calls, which can wait on another machine for
// long), owned by whoever holds this object; nothing is detached.
//
// Threading: every member may be called from any thread. The destructor joins every thread:
// its owner first makes sure they end (RequestStop, then WaitAll with a bound), and when one
// cannot end (a call that never answers), ends the process instead of destroying this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "common/stop_token.h"

namespace qb {

class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs `job` on a thread of its own; the token asks it to end early. After RequestStop,
  // nothing new starts and false is returned.
  bool Start(std::function<void(StopToken)> job);

  // Asks every job to end; waits for none.
  void RequestStop();

  // True once every job started so far has returned; false when `limit` passed first.
  bool WaitAll(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable ended_;
  int running_ = 0;
  bool stopping_ = false;
  StopSource stop_;
  std::vector<JoiningThread> threads_;
};

}  // namespace qb
