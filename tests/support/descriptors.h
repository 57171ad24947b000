// Sockets, pipes and accepted connections that are close-on-exec (and non-blocking when asked):
// atomically where the system has SOCK_CLOEXEC, pipe2 and accept4 (Linux), flagged right after
// where it does not (macOS).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qb::test {

inline int WithDescriptorFlags(int fd, bool nonblocking) {
  if (fd < 0) return fd;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

inline int NewTcpSocket(bool nonblocking = false) {
#ifdef SOCK_CLOEXEC
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
#else
  return WithDescriptorFlags(::socket(AF_INET, SOCK_STREAM, 0), nonblocking);
#endif
}

inline int AcceptConnection(int listener, bool nonblocking = false) {
#ifdef SOCK_CLOEXEC
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
#else
  return WithDescriptorFlags(::accept(listener, nullptr, nullptr), nonblocking);
#endif
}

inline int NewPipe(int ends[2], bool nonblocking = false) {
#ifdef SOCK_CLOEXEC
  return ::pipe2(ends, O_CLOEXEC | (nonblocking ? O_NONBLOCK : 0));
#else
  if (::pipe(ends) != 0) return -1;
  WithDescriptorFlags(ends[0], nonblocking);
  WithDescriptorFlags(ends[1], nonblocking);
  return 0;
#endif
}

}  // namespace qb::test
