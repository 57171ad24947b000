// Runs the built programs as their users do, with every wait bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/file_descriptor.h"

namespace qb::test {

struct ProcessOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::string cwd;
  // False: standard output is left unread (its pipe fills up) until StartReadingOutput.
  bool read_output = true;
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
  // Begins to read standard output of a child started with read_output false.
  void StartReadingOutput() { read_output_ = true; }
  void Signal(int signal_number);
  // True until the child ends; leaves the end for Wait to collect.
  bool Running() const;
  // Waits for the end; kills the child when the limit passes.
  ProcessResult Wait(std::chrono::milliseconds limit);
  std::string Out() const;
  std::string Err() const;
  int pid() const { return pid_; }

 private:
  // Runs on reader_: takes in both pipes until they close, or until the child has ended and
  // they have gone quiet.
  void ReadOutput();

  int pid_ = -1;
  FileDescriptor out_pipe_;
  FileDescriptor err_pipe_;
  std::thread reader_;
  std::atomic<bool> stop_reading_ = false;
  std::atomic<bool> read_output_ = true;
  mutable std::mutex mu_;
  std::condition_variable output_changed_;
  std::string out_;
  std::string err_;
  bool reading_ended_ = false;
  std::optional<ProcessResult> result_;
};

ProcessResult RunProcess(const ProcessOptions& options, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The minimal environment a launched program sees: PATH, and whatever is added.
std::map<std::string, std::string> BaseEnvironment();

// A TCP port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// Whether the process `pid` has a handler for `signal_number` (its SigCgt mask in /proc).
bool Catches(int pid, int signal_number);

// How many file descriptors the process `pid` (this one when 0) has open; -1 when unknown.
int OpenFdCount(int pid = 0);

}  // namespace qb::test
