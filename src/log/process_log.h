// The process-wide plain log: standard error until the log file is open, the log file after.
// It also knows the console, once main has started one, so that standard output never blocks.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "common/go_format.h"
#include "log/line_writer.h"

namespace qb {

class Console;

class ProcessLog {
 public:
  static ProcessLog& Get();

  // From here on the log writes to `out` only; fatal lines still reach standard error too.
  void SetOutput(std::shared_ptr<OutputSink> out) {
    line_.SetOutput(std::move(out));
    output_is_stderr_ = false;
  }

  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    line_.Output(Sprintf(format, args...));
  }

  // Writes the line, also to standard error, and ends the process with status 1 at once: no
  // clean-up runs beyond getting the console's queued lines out.
  template <class... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) {
    WriteFatal(Sprintf(format, args...));
    Exit(1);
  }

  // Fatalf's line, then `hint` (what to do about it, "" for none) on a line of its own on
  // standard error.
  [[noreturn]] void FatalWithHint(std::string_view message, std::string_view hint) {
    WriteFatal(message);
    WriteHint(hint);
    Exit(1);
  }

  // Ends the process at once; the console's queued lines get a short while to get out.
  [[noreturn]] static void Exit(int status);

  // The console that standard output goes through from now on (nullptr: written directly).
  // Its owner removes it before it ends.
  void SetConsole(Console* console) { console_.store(console, std::memory_order_release); }
  Console* console() const { return console_.load(std::memory_order_acquire); }

 private:
  ProcessLog();
  void WriteFatal(std::string_view message);
  void WriteHint(std::string_view hint);

  LineWriter line_;
  bool output_is_stderr_ = true;
  std::atomic<Console*> console_ = nullptr;
};

}  // namespace qb
