#include "ssh/receive_window.h"

#include <algorithm>

namespace qb::ssh {

uint32_t ReceiveWindowSizer::Grow(uint64_t consumed, TimePoint now, Duration round_trip, uint64_t room) {
  measure_consumed_ += consumed;
  if (round_trip <= Duration::zero()) return 0;
  const Duration elapsed = now - measure_start_;
  if (elapsed < round_trip) return 0;
  const double per_round_trip = static_cast<double>(measure_consumed_) * static_cast<double>(round_trip.count()) /
                                static_cast<double>(elapsed.count());
  measure_start_ = now;
  measure_consumed_ = 0;
  if (per_round_trip * 2 <= size_) return 0;
  const auto growth = static_cast<uint32_t>(std::min<uint64_t>({size_, kMaxChannelWindow - size_, room}));
  size_ += growth;
  return growth;
}

}  // namespace qb::ssh
