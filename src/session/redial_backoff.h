// How long a tunnel waits before it is dialled again: 1 s, doubling up to 30 s, each wait
// spread by a random fifth either way so that many bridges cut off at once do not come back at
// once.
#pragma once

#include <cstdint>
#include <random>

#include "common/duration.h"

namespace qb::session {

class RedialBackoff {
 public:
  static constexpr Duration kFirst = std::chrono::seconds(1);
  static constexpr Duration kLongest = std::chrono::seconds(30);

  explicit RedialBackoff(uint64_t seed) : random_(seed) {}

  // The next wait, in tenths of a second so that it reads short in the log.
  Duration Next();
  // The next wait is the first again.
  void Reset() { base_ = kFirst; }

 private:
  std::mt19937_64 random_;
  Duration base_ = kFirst;
};

}  // namespace qb::session
