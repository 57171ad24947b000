#include "support/peer_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (ok) return true;
    // A daemon announces nothing we could wait on, so retry at a short interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qb::test
