// Programs that tests talk to: peers that announce their port, and daemons that do not.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace qb::test {

// A peer program that prints "LISTENING <port>" once it serves; stopped with SIGTERM at the end.
class PeerProcess {
 public:
  // Throws when the peer does not announce itself within a minute.
  explicit PeerProcess(std::vector<std::string> argv);
  PeerProcess(PeerProcess&&) noexcept = default;
  ~PeerProcess();

  int port() const { return port_; }
  // Waits until the peer printed `text`; false when the limit passed first.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // What it printed so far, after waiting (at most 10 s) for `wait_for` when given.
  std::string Output(const std::string& wait_for = {});

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
};

// A program that announces nothing, such as a proxy server: started here, stopped with SIGTERM
// at the end. Wait for its port with WaitUntilListening.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> argv, std::string cwd = "");
  ~Daemon();
  // What it printed so far on standard output and error.
  std::string Log();

 private:
  std::unique_ptr<ChildProcess> child_;
};

// Waits until 127.0.0.1:port accepts connections.
bool WaitUntilListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace qb::test
