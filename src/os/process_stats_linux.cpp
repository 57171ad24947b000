// What the statistics report says of this process, on Linux.
#include "os/process_stats.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace qb {

int LiveThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::max(1, std::atoi(line.c_str() + 8));
  }
  return 1;
}

int64_t HeapBytesInUse() {
  // mallinfo2 came with glibc 2.33; a release built against an older C library counts with
  // mallinfo, whose fields are ints and so wrap past 2 GiB.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
#else
  const struct mallinfo info = mallinfo();
  return static_cast<int64_t>(static_cast<unsigned>(info.uordblks)) + static_cast<unsigned>(info.hblkhd);
#endif
}

}  // namespace qb
