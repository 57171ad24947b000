// Shared helpers of the tunnel tests: an I/O thread, log capture with bounded waits, standard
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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "log/writer.h"
#include "support/loopback.h"
#include "support/peer_process.h"
#include "support/process.h"

namespace qb::tunnel::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The one I/O thread of the code under test; the test thread drives it from outside.
class IoThread {
 public:
  IoThread();
  ~IoThread();

  asio::io_context& context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine on the I/O thread and waits for its result, at most `limit`.
  template <class T>
  T Run(asio::awaitable<T> work, std::chrono::milliseconds limit = 60s) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    Run(Deliver(std::move(work), done), limit);
    return result.get();
  }
  void Run(asio::awaitable<void> work, std::chrono::milliseconds limit = 60s);

 private:
  template <class T>
  static asio::awaitable<void> Deliver(asio::awaitable<T> work, std::shared_ptr<std::promise<T>> done) {
    done->set_value(co_await std::move(work));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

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

// Open file descriptors of this process.
// A WebSocket or raw test peer from tests/tunnel/peers/ws_peer.py, started on 127.0.0.1.
// The bytes as lowercase hexadecimal, as the peers take them on their command line.
std::string Hex(std::string_view bytes);

class Peer : public qb::test::PeerProcess {
 public:
  explicit Peer(std::vector<std::string> args);
};

using qb::test::Daemon;
using qb::test::EchoServer;
using qb::test::LoopbackClient;
using qb::test::OpenFdCount;
using qb::test::WaitUntilListening;

}  // namespace qb::tunnel::test
