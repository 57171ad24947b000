#include "os/output.h"

namespace qb {

void WriteWithin(int fd, std::string_view data, std::chrono::milliseconds limit) {
  while (!data.empty()) {
    if (WaitUntilWritable(fd, limit) != Writable::kReady) return;
    const auto n = WriteSome(fd, data.substr(0, 4096));
    if (!n) return;
    data.remove_prefix(*n);
  }
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = WriteSome(fd, data);
    if (!n || *n == 0) return;  // Nowhere left to report a failing log or console.
    data.remove_prefix(*n);
  }
}

}  // namespace qb
