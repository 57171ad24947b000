#include "session/redial_backoff.h"

#include <algorithm>

namespace qb::session {

Duration RedialBackoff::Next() {
  const double spread = std::uniform_real_distribution<double>(0.8, 1.2)(random_);
  constexpr auto kStep = std::chrono::milliseconds(100);
  const auto steps = static_cast<int64_t>(static_cast<double>(base_ / kStep) * spread + 0.5);
  base_ = std::min(base_ * 2, kLongest);
  return std::clamp<Duration>(kStep * steps, kStep, kLongest);
}

}  // namespace qb::session
