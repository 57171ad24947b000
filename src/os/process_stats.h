// What the statistics report says of this process.
#pragma once

#include <cstdint>

namespace qb {

// Threads the process runs now; at least 1.
int LiveThreadCount();

// Bytes the C library's allocator has handed out and not yet taken back.
int64_t HeapBytesInUse();

}  // namespace qb
