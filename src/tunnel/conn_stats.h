// Counters of the reverse tunnel's connections, shared by all of their tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/go_format.h"
#include "common/texts.h"

namespace qb::tunnel {

class ConnStats {
 public:
  // Numbers a new connection: the first gets 1.
  int32_t New() { return count_.fetch_add(1) + 1; }
  void Open() { open_.fetch_add(1); }
  void Close() { open_.fetch_sub(1); }

  // "[open/count]". The two reads are not one snapshot, which a log line can live with.
  std::string String() const { return Sprintf(texts::kConnectionCounts, open_.load(), count_.load()); }

 private:
  std::atomic<int32_t> count_{0};
  std::atomic<int32_t> open_{0};
};

}  // namespace qb::tunnel
