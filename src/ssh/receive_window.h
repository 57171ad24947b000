// The size of one channel's receive window. A fixed window lets a channel carry at most one
// window per round trip: 2 MiB over a 50 ms path is 42 MB/s, whatever the link could take.
// While the reader takes more than half the window per round trip, the window doubles, up to a
// bound per channel and within what the connection has left to give; a slow reader or an idle
// channel keeps the window it has. Growing costs no memory by itself: the ring that holds
// unread data grows only as data waits.
#pragma once

#include <chrono>
#include <cstdint>

namespace qb::ssh {

// What every channel starts with, and what one channel and one connection may grow to.
inline constexpr uint32_t kChannelWindow = 2097152;
inline constexpr uint32_t kMaxChannelWindow = 16u << 20;
inline constexpr uint64_t kMaxGrownWindowPerConnection = 32u << 20;

class ReceiveWindowSizer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  explicit ReceiveWindowSizer(TimePoint opened) : measure_start_(opened) {}

  uint32_t size() const { return size_; }
  // What this window holds beyond the starting size.
  uint32_t grown() const { return size_ - kChannelWindow; }

  // The reader has taken `consumed` more bytes by `now`. Returns how much the window grows now,
  // at most `room`: nothing until a measure of at least one round trip is complete, and nothing
  // when the reader took half the window or less per round trip in it. Without a round trip
  // (not measured yet) the window stays.
  uint32_t Grow(uint64_t consumed, TimePoint now, Duration round_trip, uint64_t room);

 private:
  uint32_t size_ = kChannelWindow;
  TimePoint measure_start_;
  uint64_t measure_consumed_ = 0;
};

}  // namespace qb::ssh
