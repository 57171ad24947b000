#include "log/process_log.h"

#include <cstdlib>

#include "log/console.h"
#include "log/outside_text.h"
#include "os/output.h"

namespace qb {
namespace {

// How long an ending process waits for a reader of its console or standard error.
constexpr auto kLastWordsLimit = std::chrono::seconds(2);

}  // namespace

ProcessLog::ProcessLog() : line_(std::make_shared<FdSink>(kStderrFd), LineWriter::kStandard) {}

ProcessLog& ProcessLog::Get() {
  static ProcessLog log;
  return log;
}

void ProcessLog::WriteFatal(std::string_view message) {
  const std::string line = line_.Format(message);
  line_.Write(line);
  // The log file alone leaves the user with an exit status and no reason.
  if (!output_is_stderr_) {
    if (Console* out = console()) out->Stop(kLastWordsLimit);
    WriteWithin(kStderrFd, line, kLastWordsLimit);
  }
}

void ProcessLog::WriteHint(std::string_view hint) {
  if (hint.empty()) return;
  // Hints name paths and settings, which come from outside.
  WriteWithin(kStderrFd, "hint: " + EscapeControls(hint) + "\n", kLastWordsLimit);
}

void ProcessLog::Exit(int status) {
  if (Console* out = Get().console()) out->Stop(kLastWordsLimit);
  // Other threads may still run; nothing of theirs must be torn down under them.
  std::_Exit(status);
}

}  // namespace qb
