// What the benchmark drivers share: the local servers that the tunnels lead to, OpenSSH's
// command line, bounded waits and the median-and-range figures. Loopback clients, ports,
// listening checks and child processes come from the tests' helpers (support/).
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/openssl_ptr.h"
#include "support/loopback.h"
#include "support/process.h"

namespace qb::bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& text);

// The value of a CPU clock (a thread's or a process's) in seconds.
double Seconds(clockid_t clock);

// --- The servers the tunnels lead to, on their own thread and event loop. ---

// The first byte a client sends on the mixed port picks what the connection does.
enum class Mode : uint8_t {
  kSink = 'S',    // reads to the end, then answers the byte count (8 bytes, big-endian)
  kEcho = 'E',    // echoes every byte
  kDuplex = 'D',  // see below
  kIdle = 'I',    // counted, then holds the connection until the client ends it
  kGet = 'G',     // the client sends 8 bytes N and 8 bytes of seed; the server sends N bytes of
                  // PseudoRandom(seed) and ends its side, as a proxied page resource
  kFrames = 'F',  // screencast-like frames, each waiting for its acknowledgement: see below
};

// The frames mode: the client sends 8 bytes count, 8 bytes of seed and 8 bytes of the least
// interval between frames in microseconds (0: each frame as soon as the last one is
// acknowledged; a browser paints at most at its display rate). For each index from 0 the
// server writes a header (index, payload length, send time in ns of the steady clock; 8 bytes
// each, big-endian) and the payload at once, then waits for the client's acknowledgement (the
// index in 8 bytes, then 8 bytes of kFrameAck) before the next, as a browser waits for its
// screencast frames to be acknowledged. A wrong acknowledgement ends the connection.
inline constexpr size_t kFrameHeaderSize = 24;
inline constexpr size_t kFrameAckSize = 16;
inline constexpr char kFrameAck[] = "frameack";
// Payload length of frame `index` of the stream with `seed`: 50-200 KiB.
size_t FrameLength(uint64_t seed, uint64_t index);
// The payload of frame `index` (its first FrameLength bytes): a slice of one fixed pseudo-random
// pool that starts elsewhere for every index, so that a frame out of place does not compare equal.
const uint8_t* FramePayload(uint64_t index);
uint64_t BigEndian64(const uint8_t* p);
void PutBigEndian64(uint64_t v, uint8_t* p);

// The duplex mode: the client sends 8 bytes N (big-endian) and 8 bytes of seed, then N bytes of
// its own; meanwhile the server sends N bytes of PseudoRandom(seed). Once both directions are
// done the server answers SHA-256(what it received) followed by SHA-256(what it sent).
inline constexpr size_t kDigestSize = 32;

class Targets {
 public:
  Targets();
  ~Targets();
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  int sink_port() const;
  int echo_port() const;
  int mixed_port() const;
  // Connections in idle mode so far, and how many of all kinds are open now.
  uint64_t idle_connections_seen() const;
  uint64_t open_connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Accepts connections until the acceptor's loop stops, starting `serve` for each on the
// acceptor's executor. Other failures (out of descriptors, for instance) do not end it.
boost::asio::awaitable<void> AcceptEach(
    boost::asio::ip::tcp::acceptor& acceptor,
    std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> serve);

// A cheap pseudo-random byte stream (splitmix64): fills `out` and advances `state`.
void PseudoRandom(uint64_t& state, uint8_t* out, size_t n);

// SHA-256 over bytes that come in pieces.
class Sha256 {
 public:
  Sha256();
  void Update(const uint8_t* data, size_t n);
  // Writes kDigestSize bytes.
  void Final(uint8_t* out);

 private:
  openssl::MdCtx ctx_;
};

// --- Child processes. ---

// OpenSSH's client to the benchmark's sshd as root with the throwaway `key`, no host-key checks,
// no command (-N), its debug log into `log`, then `more` (ciphers, forwards).
test::ProcessOptions OpensshCommand(int sshd_port, const std::string& key, const std::string& log,
                                    const std::vector<std::string>& more);

std::string ReadFile(const std::string& path);

// Waits (bounded) until `done` holds, checking every 20 ms.
template <typename Done>
bool WaitUntil(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// --- Loads. ---

// Round trips of `size` bytes on a connected echo: kWarmUpTrips first, then `count` timed one
// by one. The times in microseconds, sorted; empty when a trip failed or the echo changed a byte.
constexpr int kWarmUpTrips = 200;
std::vector<double> TimedRoundTrips(test::LoopbackClient& echo, int count, size_t size);

// --- Figures over several runs. ---

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread SpreadOf(std::vector<double> v);
// "median [min-max]" with `format` for each number.
std::string Format(const Spread& s, const char* format);

}  // namespace qb::bench
