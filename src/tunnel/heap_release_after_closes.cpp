#include "tunnel/heap_release_after_closes.h"

#include <utility>

namespace qb::tunnel {

HeapReleaseAfterCloses::HeapReleaseAfterCloses(boost::asio::any_io_executor executor, std::function<void()> release,
                                               std::chrono::steady_clock::duration delay)
    : timer_(std::move(executor)), release_(std::move(release)), delay_(delay) {}

void HeapReleaseAfterCloses::Closed() {
  last_close_ = Clock::now();
  if (++closed_ < kMinClosed || armed_) return;
  armed_ = true;
  burst_start_ = last_close_;
  ReleaseAfter(delay_);
}

void HeapReleaseAfterCloses::ReleaseAfter(Clock::duration wait) {
  timer_.expires_after(wait);
  // Weak: a pending wait must not keep the tunnel's state alive after the tunnel has gone.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    const auto self = weak.lock();
    if (!self) return;
    if (ec) {
      self->armed_ = false;
      return;
    }
    const Clock::time_point now = Clock::now();
    const Clock::duration quiet = now - self->last_close_;
    if (quiet < self->delay_ && now - self->burst_start_ < kLongestWait) {
      self->ReleaseAfter(self->delay_ - quiet);
      return;
    }
    self->armed_ = false;
    self->closed_ = 0;
    self->release_();
  });
}

}  // namespace qb::tunnel
