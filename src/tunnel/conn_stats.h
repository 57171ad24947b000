// Counters of the reverse tunnel's connections, shared by all of their tasks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "common/go_format.h"
#include "common/texts.h"

namespace qb::tunnel {

class ConnStats {
 public:
  static constexpr int32_t kWaveSize = 256;

  // Numbers a new connection: the first gets 1.
  int32_t New() { return count_.fetch_add(1) + 1; }
  void Open() { peak_since_wave_ = std::max(peak_since_wave_, open_.fetch_add(1) + 1); }
  // Counts a closed connection. True when it ends a wave: at least kWaveSize connections have
  // closed since the most were open, and at most half of those remain open.
  bool Close() {
    const int32_t open = open_.fetch_sub(1) - 1;
    if (peak_since_wave_ - open < kWaveSize || open > peak_since_wave_ / 2) return false;
    peak_since_wave_ = open;
    return true;
  }

  // "[open/count]". The two reads are not one snapshot, which a log line can live with.
  std::string String() const { return Sprintf(texts::kConnectionCounts, open_.load(), count_.load()); }

 private:
  std::atomic<int32_t> count_{0};
  std::atomic<int32_t> open_{0};
  // Touched by Open and Close only, which run on the I/O thread.
  int32_t peak_since_wave_ = 0;
};

}  // namespace qb::tunnel
