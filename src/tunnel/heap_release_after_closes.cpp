#include "tunnel/heap_release_after_closes.h"

#include <utility>

namespace qb::tunnel {

HeapReleaseAfterCloses::HeapReleaseAfterCloses(boost::asio::any_io_executor executor, std::function<void()> release,
                                               std::chrono::steady_clock::duration delay)
    : timer_(std::move(executor)), release_(std::move(release)), delay_(delay) {}

void HeapReleaseAfterCloses::Closed() {
  if (++closed_ < kMinClosed || armed_) return;
  armed_ = true;
  timer_.expires_after(delay_);
  // Weak: a pending wait must not keep the tunnel's state alive after the tunnel has gone.
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    const auto self = weak.lock();
    if (!self) return;
    self->armed_ = false;
    if (ec) return;
    self->closed_ = 0;
    self->release_();
  });
}

}  // namespace qb::tunnel
