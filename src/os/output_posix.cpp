// Standard-stream writes on POSIX systems: poll tells when the reader has room.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "os/output.h"

namespace qb {

Writable WaitUntilWritable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLOUT, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (ready <= 0) return Writable::kNotYet;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return Writable::kClosed;
  return Writable::kReady;
}

std::optional<size_t> WriteSome(int fd, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return std::nullopt;
  }
}

}  // namespace qb
