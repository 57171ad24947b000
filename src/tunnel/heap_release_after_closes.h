// Gives the heap's free pages back to the system a moment after connections have closed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "os/heap_release.h"

namespace qb::tunnel {

// Blocks freed by closed connections stay resident, since longer-lived blocks sit between them.
// Giving them back costs a walk over the heap, so it runs once per burst of closes, once the
// closes have paused for a short delay: by then the last of them have freed their last blocks
// too (coroutine frames, sockets). A wave that goes on without a pause still gets a release
// every kLongestWait. However fast connections come and go, it runs at most once per delay.
class HeapReleaseAfterCloses : public std::enable_shared_from_this<HeapReleaseAfterCloses> {
 public:
  // Fewer closed connections leave too little behind to be worth a walk over the heap.
  static constexpr int kMinClosed = 16;
  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::seconds kLongestWait{4};

  explicit HeapReleaseAfterCloses(boost::asio::any_io_executor executor,
                                  std::function<void()> release = ReleaseFreeHeapMemory,
                                  std::chrono::steady_clock::duration delay = kDelay);

  // Counts a closed connection. Call on the executor; the object must be held by a shared_ptr.
  void Closed();

 private:
  using Clock = std::chrono::steady_clock;

  void ReleaseAfter(Clock::duration wait);

  boost::asio::steady_timer timer_;
  std::function<void()> release_;
  const std::chrono::steady_clock::duration delay_;
  int closed_ = 0;  // since the last release
  bool armed_ = false;
  Clock::time_point burst_start_;
  Clock::time_point last_close_;
};

}  // namespace qb::tunnel
