// The TLS client context every connection uses: peers verified against trusted roots found the
// way users expect on any distribution.
#pragma once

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
struct TrustSources {
  std::string builtin_file;
  std::string builtin_dir;
  std::vector<std::string> fallback_files;
  std::vector<std::string> fallback_dirs;
  bool system_store = false;

  // This system's sources, with SSL_CERT_FILE / SSL_CERT_DIR applied.
  static TrustSources System();
};

// The system's own certificate store, where it has one that OpenSSL does not read by itself:
// its name for the self-check, and adding its roots to `context` (false when none were added).
extern const char* const kSystemStoreName;
bool AddSystemStoreRoots(SSL_CTX* context);

struct TlsClientContext {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string roots;  // the file or folder the roots came from, for the self-check
};

// A TLS 1.2+ client context that verifies the peer. An error when no source holds any root.
Result<TlsClientContext> NewTlsClientContext(const TrustSources& sources = TrustSources::System());

}  // namespace qb::net
