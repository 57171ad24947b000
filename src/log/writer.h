// Output streams that log lines and console texts go to.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qb {

// Takes whole lines; an implementation must accept writes from several threads at once.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;
};

// A file descriptor written with one system call per line where the kernel allows it, so lines
// from different loggers arrive whole in a file opened for appending.
class FdWriter final : public Writer {
 public:
  // Takes ownership of `fd` when `owned` is true.
  FdWriter(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  void Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// Collects everything written, for tests.
class StringWriter final : public Writer {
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
