#include "log/writer.h"

#include "log/console.h"
#include "log/process_log.h"
#include "os/output.h"

namespace qb {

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
