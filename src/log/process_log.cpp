#include "log/process_log.h"

#include <cstdlib>
#include <unistd.h>

namespace qb {

ProcessLog::ProcessLog() : line_(std::make_shared<FdWriter>(STDERR_FILENO, false), LineWriter::kStandard) {}

ProcessLog& ProcessLog::Get() {
  static ProcessLog log;
  return log;
}

void ProcessLog::Exit(int status) {
  // Other threads may still run; nothing of theirs must be torn down under them.
  std::_Exit(status);
}

}  // namespace qb
