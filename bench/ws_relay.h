// A WebSocket server on 127.0.0.1 that joins each client to a TCP connection to an upstream port:
// binary messages in, their bytes out, and the upstream's bytes back as one binary message per
// read. With it our WebSocket and SSH clients reach OpenSSH's sshd as they reach the platform.
// One thread, one event loop.
#pragma once

#include <memory>

namespace qb::bench {

class WebSocketRelay {
 public:
  explicit WebSocketRelay(int upstream_port);
  ~WebSocketRelay();
  WebSocketRelay(const WebSocketRelay&) = delete;
  WebSocketRelay& operator=(const WebSocketRelay&) = delete;

  int port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qb::bench
