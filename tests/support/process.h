// Runs the built programs as their users do, with every wait bounded.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qb::test {

struct ProcessOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string cwd;
};

struct ProcessResult {
  int exit_status = -1;  // -1 when it ended by a signal or did not end in time
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// A started child with its standard output and error captured.
class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output holds `text`; false when the child ended or time ran out first.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  void Signal(int signal_number);
  // Waits for the end; kills the child when the limit passes.
  ProcessResult Wait(std::chrono::milliseconds limit);
  std::string Out() const { return out_; }
  std::string Err() const { return err_; }
  int pid() const { return pid_; }

 private:
  // Reads what is there; false when both pipes are closed.
  bool Pump(std::chrono::milliseconds limit);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ProcessResult> result_;
};

ProcessResult RunProcess(const ProcessOptions& options,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// The minimal environment a launched program sees: PATH, and whatever is added.
std::map<std::string, std::string> BaseEnvironment();

}  // namespace qb::test

namespace qb::test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

}  // namespace qb::test
