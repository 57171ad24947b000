#include "log/writer.h"

#include <cerrno>
#include <unistd.h>

namespace qb {
namespace {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing log or console.
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

FdWriter::~FdWriter() {
  if (owned_) ::close(fd_);
}

void FdWriter::Write(std::string_view data) { WriteAll(fd_, data); }

void WriteStdout(std::string_view text) { WriteAll(STDOUT_FILENO, text); }

}  // namespace qb
