// One trial connection to a server, as every real connection is made, for the self-check.
#pragma once

#include <string>

#include "common/error.h"
#include "net/dialer.h"
#include "net/proxy_policy.h"

namespace qb::net {

struct ProbeResult {
  std::string certificate_subject;  // of the verified server certificate; empty without TLS
  std::string roots;                // where the trusted roots came from; empty without TLS
};

// Connects to host:port through `proxy` and, with `tls`, completes a verified TLS handshake;
// then closes. Blocks the calling thread, at most `limit`.
Result<ProbeResult> ProbeConnection(const std::string& host, uint16_t port, bool tls,
                                    const std::optional<ProxyEndpoint>& proxy, Clock::duration limit = kConnectLimit);

}  // namespace qb::net
