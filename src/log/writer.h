// Output streams that log lines and console texts go to.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "os/file_descriptor.h"

namespace qb {

// Takes whole lines; an implementation must accept writes from several threads at once.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void Write(std::string_view data) = 0;
};

// A file descriptor written with one system call per line where the kernel allows it, so lines
// from different loggers arrive whole in a file opened for appending.
class FdSink final : public OutputSink {
 public:
  // Writes to a descriptor that stays open after the writer (standard output or error).
  explicit FdSink(int borrowed) : fd_(borrowed) {}
  explicit FdSink(FileDescriptor owned) : owned_(std::move(owned)), fd_(owned_.get()) {}

  void Write(std::string_view data) override;

 private:
  FileDescriptor owned_;
  int fd_;
};

// Collects everything written, for tests.
class StringSink final : public OutputSink {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Standard output: through the console once main has started one (never blocking, see
// log/console.h), written directly before that (help and version answers).
void WriteStdout(std::string_view text);
// The same for standard error, for the few notes the user must see beside the log file.
void WriteStderr(std::string_view text);

}  // namespace qb
