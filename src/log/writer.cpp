#include "log/writer.h"

#include "log/console.h"
#include "log/process_log.h"
#include "os/output.h"

#include <unistd.h>
#include <cerrno>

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

void FdSink::Write(std::string_view data) { WriteAll(fd_, data); }

void WriteStdout(std::string_view text) {
  if (Console* console = ProcessLog::Get().console()) return console->Write(Console::Stream::kOut, text);
  WriteAll(kStdoutFd, text);
}

void WriteStderr(std::string_view text) {
  if (Console* console = ProcessLog::Get().console()) return console->Write(Console::Stream::kErr, text);
  WriteAll(kStderrFd, text);
}

}  // namespace qb
