// Which proxy, if any, a connection to a URL goes through: one policy for the REST calls and the
// tunnels alike. The proxy setting wins; without it the standard environment variables apply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qb::net {

// A parsed proxy URL. Its user and password are percent-decoded.
struct ProxyEndpoint {
  enum class Kind { kHttp, kSocks5 };
  Kind kind = Kind::kHttp;
  std::string host;  // without brackets
  uint16_t port = 0;
  bool has_user = false;
  bool has_password = false;
  std::string user;
  std::string password;

  // "host:port": names the proxy in error texts, never with its credentials.
  std::string Address() const;
  // The URL with its password masked, for messages.
  std::string Display() const;
};

// "[scheme://][user[:password]@]host[:port]": a missing scheme means http; http, socks5 and
// socks5h are known. A password with an unencoded "@" or "/" is taken as the user meant it. Error
// texts carry the URL with its password masked.
Result<ProxyEndpoint> ParseProxyUrl(std::string_view text);

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(std::string_view host, uint16_t port);

// The proxy for one connection, and why it was chosen (for the self-check).
struct ProxyChoice {
  std::optional<ProxyEndpoint> proxy;
  std::string reason;
};

class ProxyPolicy {
 public:
  // Reads an environment variable; empty when unset.
  using Environment = std::function<std::string(const char* name)>;
  static std::string ProcessEnvironment(const char* name);

  // Direct connections only.
  ProxyPolicy() = default;

  // `setting` is the proxy setting (empty: none); the environment is read here, once. Only an
  // invalid setting is an error: an invalid environment proxy fails the connections that would
  // use it.
  static Result<ProxyPolicy> Make(std::string_view setting, const Environment& environment = ProcessEnvironment);

  // For a connection to `host`:`port` of a URL with `scheme` (http, https, ws or wss).
  Result<ProxyChoice> For(std::string_view scheme, std::string_view host, uint16_t port) const;
  Result<ProxyChoice> ForUrl(std::string_view url) const;

 private:
  struct EnvironmentProxy {
    std::string variable;
    std::optional<ProxyEndpoint> proxy;  // empty when the value did not parse
    std::string error;
  };
  struct Exception {
    std::string host;              // lower case, no leading dot; empty for an address rule
    std::vector<uint8_t> network;  // address bytes (4 or 16) for IP and CIDR rules
    int prefix_bits = 0;
    uint16_t port = 0;  // 0: any
    std::string text;
  };

  std::optional<ProxyEndpoint> setting_;
  std::optional<EnvironmentProxy> https_;
  std::optional<EnvironmentProxy> http_;
  std::optional<EnvironmentProxy> all_;
  std::vector<Exception> no_proxy_;
  bool no_proxy_all_ = false;

  const Exception* Excepted(std::string_view host, uint16_t port) const;
};

// localhost, a name below .localhost, 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);

}  // namespace qb::net
