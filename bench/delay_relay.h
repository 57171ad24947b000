// A TCP relay on 127.0.0.1 that holds every chunk it reads for a set time in each direction
// before writing it on: a wide-area path without the kernel's netem. Bytes stay in order, an end
// of stream (a half-close) and a reset are passed on after the same delay, and each direction of
// a connection stops reading while it holds more than a bound. One thread, one event loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qb::bench {

class DelayRelay {
 public:
  static constexpr size_t kDefaultMaxHeld = 64u << 20;

  // Relays each connection to 127.0.0.1:`upstream_port`, `delay` each way. The upstream
  // connection is made `delay` after the accept, as a SYN crossing the path would.
  DelayRelay(int upstream_port, std::chrono::milliseconds delay, size_t max_held_per_direction = kDefaultMaxHeld);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const;
  std::chrono::milliseconds delay() const { return delay_; }
  // Connections accepted so far, and bytes written on in either direction.
  uint64_t connections() const { return connections_.load(); }
  uint64_t bytes_relayed() const { return bytes_.load(); }
  // The most any one direction of any connection has held at once.
  uint64_t peak_held() const { return peak_held_.load(); }
  // CPU time of the relay's thread so far, in seconds.
  double cpu_seconds() const;

 private:
  struct State;
  std::chrono::milliseconds delay_;
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> peak_held_{0};
  std::unique_ptr<State> state_;
};

}  // namespace qb::bench
