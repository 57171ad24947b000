// The process-wide plain log: standard error until the log file is open, the log file after.
#pragma once

#include <memory>
#include <string_view>

#include "log/format.h"
#include "log/line_writer.h"

namespace qb {

class ProcessLog {
 public:
  static ProcessLog& Get();

  void SetOutput(std::shared_ptr<Writer> out) { line_.SetOutput(std::move(out)); }

  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    line_.Output(Sprintf(format, args...));
  }

  // Writes the line and ends the process with status 1 at once: no clean-up runs.
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
    Printf(format, args...);
    Exit(1);
  }

  [[noreturn]] static void Exit(int status);

 private:
  ProcessLog();
  LineWriter line_;
};

}  // namespace qb
