// The settings records that the launcher fills and the platform client, session and tunnels read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// "content-type" -> "Content-Type": the first letter and every letter after "-" upper case, the
// rest lower case. A name with a character that cannot stand in a header name is kept as given.
std::string CanonicalHeaderKey(std::string_view name);

// Header name to values, shared by every copy of a PlatformSettings: the session writes it while
// the heartbeat and the tunnels read it, so each request works on a snapshot.
class HeaderSet {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // Replaces the values of the header.
  void Set(std::string_view name, std::string value);
  // Adds a value to the header.
  void Add(std::string_view name, std::string value);
  Map Snapshot() const;

 private:
  mutable std::mutex mu_;
  Map headers_;
};

// How to reach the platform: its API, the headers of every request, the outbound proxy.
struct PlatformSettings {
  std::string fingerprint;  // expected beginning of the platform's host key fingerprint
  std::string auth;         // SSH credentials "user:password"
  bool verbose = false;
  std::string server;  // base URI of the platform's API
  std::string proxy;   // outbound proxy URL, empty for none
  std::shared_ptr<HeaderSet> headers = std::make_shared<HeaderSet>();
};

struct BrowserCapabilities {
  std::string browser_type;  // "CHROME", "EDGE" or "FIREFOX"
  std::string browser_version;
  std::string platform;
};

struct CypressConfig {
  std::string project_id;
  BrowserCapabilities browser;
  std::string slot_id;
  std::string browser_cli_args;
  int64_t cdp_port = 0;
  int64_t satellite_proxy_port = 0;  // where the remote browser finds Cypress's proxy
  int64_t local_proxy_port = 0;      // Cypress's proxy on this machine; 0: none
  int64_t marionette_port = 0;
  int64_t foxdriver_port = 0;
};

}  // namespace qb
