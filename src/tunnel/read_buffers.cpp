#include "tunnel/read_buffers.h"

namespace qb::tunnel {

std::unique_ptr<uint8_t[]> BulkBuffers::Take() {
  if (free_.empty()) return std::unique_ptr<uint8_t[]>(new uint8_t[kBytes]);
  std::unique_ptr<uint8_t[]> buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void BulkBuffers::Give(std::unique_ptr<uint8_t[]> buffer) {
  if (free_.size() < kKeptFree) free_.push_back(std::move(buffer));
}

}  // namespace qb::tunnel
