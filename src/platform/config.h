// The settings records that the launcher fills and the session, client and tunnels read.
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

// Header name to values, shared by every copy of a ClientConfig: the session writes it while the
// heartbeat and the tunnels read it, so each request works on a snapshot.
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

struct ClientConfig {
  std::string Fingerprint;  // expected beginning of the platform's host key fingerprint
  std::string Auth;         // SSH credentials "user:password"
  bool Verbose = false;
  std::string Server;  // base URI of the platform's API
  std::string Proxy;   // outbound proxy URL, empty for none
  std::shared_ptr<HeaderSet> Headers = std::make_shared<HeaderSet>();
};

struct BrowserCapabilities {
  std::string BrowserType;  // "CHROME", "EDGE" or "FIREFOX"
  std::string BrowserVersion;
  std::string Platform;
};

struct CypressConfig {
  std::string ProjectId;
  BrowserCapabilities Browser;
  std::string SlotId;
  std::string BrowserCLIArgs;
  int64_t CDPPort = 0;
  int64_t SatelliteProxyPort = 0;  // where the remote browser finds Cypress's proxy
  int64_t LocalProxyPort = 0;      // Cypress's proxy on this machine; 0: none
  int64_t MarionettePort = 0;
  int64_t FoxdriverPort = 0;
};

}  // namespace qb
