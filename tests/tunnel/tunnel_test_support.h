// Shared helpers of the tunnel tests: log capture with bounded waits, standard
// output capture, and the WebSocket test peers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/writer.h"
#include "support/io_thread.h"
#include "support/loopback.h"
#include "support/peer_process.h"
#include "support/process.h"

namespace qb::tunnel::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A log output that tests can wait on.
class LogCapture final : public OutputSink {
 public:
  void Write(std::string_view data) override;
  std::string Text() const;
  int Count(const std::string& text) const;
  // Waits until `text` occurs at least `times` times; false when the limit passes first.
  bool WaitFor(const std::string& text, int times = 1, std::chrono::milliseconds limit = 30s) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string text_;
};

// A WebSocket or raw test peer from tests/tunnel/peers/ws_peer.py, started on 127.0.0.1; it
// takes bytes on its command line in hexadecimal (Hex).
class Peer : public qb::test::PeerProcess {
 public:
  explicit Peer(std::vector<std::string> args);
};

using qb::test::Daemon;
using qb::test::EchoServer;
using qb::test::Hex;
using qb::test::IoThread;
using qb::test::LoopbackClient;
using qb::test::OpenFdCount;
using qb::test::WaitUntilListening;

}  // namespace qb::tunnel::test
