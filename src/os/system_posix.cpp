// The operating-system helpers on Linux and other POSIX systems.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "os/system.h"

namespace qb {

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Result<FileDescriptor> OpenForAppend(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!fd) return Error("open " + path + ": " + SystemErrorText(errno));
  return fd;
}

Result<std::string> ReadWholeFile(const std::string& path, size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer; only regular files are read.
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Error("open " + path + ": " + SystemErrorText(errno));
  const auto fail = [&](const std::string& why) -> Result<std::string> { return Error("read " + path + ": " + why); };
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(SystemErrorText(errno));
  if (S_ISDIR(st.st_mode)) return fail(SystemErrorText(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  const std::string too_large = "larger than " + std::to_string(limit) + " bytes";
  if (static_cast<uintmax_t>(st.st_size) > limit) return fail(too_large);
  std::string content;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(SystemErrorText(errno));
    }
    if (n == 0) break;
    // The file may grow after fstat.
    if (content.size() + static_cast<size_t>(n) > limit) return fail(too_large);
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

void PrepareProcess() {
  // Cypress may stop reading our output; a write to a closed pipe must not end the session.
  ::signal(SIGPIPE, SIG_IGN);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qb
