#include "os/system.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qb {

std::string HomeDirectory() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string WorkingDirectory() {
  std::error_code ec;
  auto path = std::filesystem::current_path(ec);
  return ec ? "." : path.string();
}

std::string SystemErrorText(int error_number) {
  std::string text = std::strerror(error_number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

void EnsureParentDirectory(const std::string& file_path) {
  std::filesystem::path dir = std::filesystem::path(file_path).parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // created as 0777 less the umask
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

void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace qb
