// The two ends of one forwarding, as the log lines name them.
#pragma once

#include <string>

namespace qb::tunnel {

struct Remote {
  std::string local_host;
  std::string local_port;
  std::string remote_host;
  std::string remote_port;
  bool reverse = false;

  std::string Local() const { return local_host + ":" + local_port; }
  // Named after the far end, as the forwarding's other half.
  std::string RemoteEnd() const { return remote_host + ":" + remote_port; }
  // "127.0.0.1:9222=>:" or, reversed, "R:127.0.0.1:9222=>localhost:80".
  std::string String() const { return (reverse ? "R:" : "") + Local() + "=>" + RemoteEnd(); }
};

}  // namespace qb::tunnel
