// Plain sockets on 127.0.0.1 for tests and benchmarks: a blocking client whose every wait is
// bounded, an echo server that also hashes what it got, and SHA-256 in hexadecimal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/file_descriptor.h"

namespace qb::test {

// The bytes as lowercase hexadecimal.
std::string Hex(std::string_view bytes);
std::string Sha256Hex(std::string_view data);

// Whether something accepts connections on 127.0.0.1:port now.
bool Listening(int port);

// A blocking loopback client without Nagle's delay (round trips are timed through it); every
// send and receive is bounded by the socket's time limits.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port, std::chrono::milliseconds limit = std::chrono::seconds(30));
  ~LoopbackClient();
  LoopbackClient(LoopbackClient&&) noexcept = default;
  LoopbackClient& operator=(LoopbackClient&&) noexcept = default;

  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  bool Send(const std::string& data) { return SendBytes(data.data(), data.size()); }
  bool SendBytes(const void* data, size_t n);
  // Ends the sending direction: the peer reads the end of the stream.
  void EndSending();
  // Exactly `n` bytes, or fewer when the stream ended, failed or the limit passed.
  std::string Receive(size_t n);
  // Exactly `n` bytes into `out`; false when the stream ended, failed or the limit passed first.
  bool ReceiveExactly(void* out, size_t n) { return ReceiveInto(static_cast<char*>(out), n) == n; }
  // Until `text` arrived; what came, also when the stream ended or the limit passed.
  std::string ReceiveUntil(const std::string& text);
  // Everything until the end of the stream (an end or a reset); nullopt when the limit passes first.
  std::optional<std::string> ReceiveToEnd();
  // Closes with a reset when `reset` is set, so that no TIME_WAIT state is left behind.
  void Close(bool reset = false);

 private:
  // Up to `n` bytes into `out`, stopping early at the end of the stream, a failure or the limit.
  size_t ReceiveInto(char* out, size_t n);

  FileDescriptor fd_;
};

// A TCP server on 127.0.0.1 that echoes every byte of every connection and keeps the SHA-256 of
// what each connection brought, once that connection ended its sending. One thread, one poll
// loop, any number of connections; a connection ends once its peer is done and all is echoed.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int port() const { return port_; }
  // The digests (hex) of the connections that ended their sending, once there are `n` of them
  // or the limit passed.
  std::vector<std::string> WaitForDigests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  void Serve();

  FileDescriptor listen_fd_;
  FileDescriptor wake_read_;
  FileDescriptor wake_write_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> digests_;
  std::thread thread_;
};

}  // namespace qb::test
