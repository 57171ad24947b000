// The two ends of one forwarding, as the log lines name them.
#pragma once

#include <string>

namespace qb::tunnel {

struct Remote {
  std::string LocalHost;
  std::string LocalPort;
  std::string RemoteHost;
  std::string RemotePort;
  bool Reverse = false;

  std::string Local() const { return LocalHost + ":" + LocalPort; }
  // Named after the far end, as the forwarding's other half.
  std::string RemoteEnd() const { return RemoteHost + ":" + RemotePort; }
  // "127.0.0.1:9222=>:" or, reversed, "R:127.0.0.1:9222=>localhost:80".
  std::string String() const { return (Reverse ? "R:" : "") + Local() + "=>" + RemoteEnd(); }
};

}  // namespace qb::tunnel
