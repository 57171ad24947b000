#include "support/peer_process.h"

#include <signal.h>

#include <stdexcept>
#include <thread>

#include "support/loopback.h"

namespace qb::test {
namespace {

ProcessOptions Options(std::vector<std::string> argv, std::string cwd = "") {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env = BaseEnvironment();
  options.cwd = std::move(cwd);
  return options;
}

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv)
    : child_(std::make_unique<ChildProcess>(Options(std::move(argv)))) {
  if (!child_->WaitForOutput("LISTENING ", std::chrono::seconds(60))) {
    throw std::runtime_error("test peer did not start: " + child_->Out() + child_->Err());
  }
  const std::string out = child_->Out();
  port_ = std::stoi(out.substr(out.find("LISTENING ") + 10));
}

PeerProcess::~PeerProcess() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  child_->Wait(std::chrono::seconds(10));
}

bool PeerProcess::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  return child_->WaitForOutput(text, limit);
}

std::string PeerProcess::Output(const std::string& wait_for) {
  if (!wait_for.empty()) child_->WaitForOutput(wait_for, std::chrono::seconds(10));
  return child_->Out();
}

Daemon::Daemon(std::vector<std::string> argv, std::string cwd)
    : child_(std::make_unique<ChildProcess>(Options(std::move(argv), std::move(cwd)))) {}

Daemon::~Daemon() {
  child_->Signal(SIGTERM);
  child_->Wait(std::chrono::seconds(10));
}

std::string Daemon::Log() { return child_->Out() + child_->Err(); }

bool WaitUntilListening(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Listening(port)) return true;
    // A daemon announces nothing we could wait on, so retry at a short interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qb::test
