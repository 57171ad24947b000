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
struct TrustSources {
  std::string builtin_file;
  std::string builtin_dir;
  std::vector<std::string> fallback_files;
  std::vector<std::string> fallback_dirs;

  // OpenSSL's paths, with SSL_CERT_FILE / SSL_CERT_DIR applied, and the well-known bundles.
  static TrustSources System();
};

struct TlsClientContext {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string roots;  // the file or folder the roots came from, for the self-check
};

// A TLS 1.2+ client context that verifies the peer. An error when no source holds any root.
Result<TlsClientContext> NewTlsClientContext(const TrustSources& sources = TrustSources::System());

}  // namespace qb::net
