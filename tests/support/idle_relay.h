// A TCP relay on 127.0.0.1 that drops every connection idle for longer than a limit, as NAT
// gateways and corporate proxies do. One thread, one poll loop.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace qb::test {

class IdleRelay {
 public:
  // Relays each connection to 127.0.0.1:`upstream_port`.
  IdleRelay(int upstream_port, std::chrono::milliseconds idle_limit);
  ~IdleRelay();
  IdleRelay(const IdleRelay&) = delete;
  IdleRelay& operator=(const IdleRelay&) = delete;

  int port() const { return port_; }
  // Connections dropped for being idle so far.
  int idle_drops() const { return idle_drops_.load(); }

 private:
  void Run();

  int upstream_port_;
  std::chrono::milliseconds idle_limit_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> idle_drops_{0};
  std::thread thread_;
};

}  // namespace qb::test
