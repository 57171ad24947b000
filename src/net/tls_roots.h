// The TLS client context every connection uses: peers verified against trusted roots found the
// way users expect on any distribution.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/error.h"

namespace qb::net {

// Where the roots come from: OpenSSL's built-in file and folder, which SSL_CERT_FILE and
// SSL_CERT_DIR replace, then the bundles of the common distributions, used only when the
// built-in ones hold no roots (a self-contained binary on a system whose bundle lives elsewhere).
// On Windows: SSL_CERT_FILE and SSL_CERT_DIR when set, and the system's ROOT certificate store.
// On macOS: those or /etc/ssl/cert.pem, and the roots an administrator added to the System
// keychain.
struct TrustSources {
  std::string builtin_file;
  std::string builtin_dir;
  std::vector<std::string> fallback_files;
  std::vector<std::string> fallback_dirs;
  bool system_store = false;

  // This system's sources, with SSL_CERT_FILE / SSL_CERT_DIR applied.
  static TrustSources System();
  // SSL_CERT_FILE and SSL_CERT_DIR, or else the file and folder OpenSSL was built with: where the
  // system keeps its roots when that OpenSSL is the system's own.
  static TrustSources OpenSslBuiltins();
};

// The system's own certificate store, where it has one that OpenSSL does not read by itself:
// its name for the self-check, and adding its roots to `context` (false when none were added).
extern const char* const kSystemStoreName;
bool AddSystemStoreRoots(SSL_CTX* context);

// Roots read only when a verification needs an issuer that `context` does not hold: `load` runs
// once, on the first such verification (from whichever thread makes it), and gives PEM text. Its
// self-signed CA certificates become trusted roots; anything else in it is ignored.
void AddRootsOnDemand(SSL_CTX* context, std::function<std::string()> load);

struct TlsClientContext {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string roots;  // the file or folder the roots came from, for the self-check
};

// A TLS 1.2+ client context that verifies the peer. An error when no source holds any root.
Result<TlsClientContext> NewTlsClientContext(const TrustSources& sources = TrustSources::System());

// The one TLS client context of a process, shared by the REST calls and the tunnels, with the
// trusted roots loaded once. It is never changed after Load, which makes it safe to use from
// every thread. Without roots, each connection that needs TLS fails with the reason.
class SharedTlsContext {
 public:
  SharedTlsContext() = default;  // no context: every TLS connection fails
  static SharedTlsContext Load(const TrustSources& sources = TrustSources::System());

  Result<std::shared_ptr<boost::asio::ssl::context>> Get() const;
  // Where the roots came from, for the self-check.
  const std::string& roots() const { return roots_; }

 private:
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::string roots_;
  std::string error_ = "tls: no trusted roots were loaded";
};

}  // namespace qb::net
