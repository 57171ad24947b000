// Where the trusted roots are on Linux and other POSIX systems: OpenSSL's own paths and the
// distributions' bundles.
#include "net/tls_roots.h"

namespace qb::net {

const char* const kSystemStoreName = "";

bool AddSystemStoreRoots(SSL_CTX*) { return false; }

TrustSources TrustSources::System() {
  TrustSources sources = OpenSslBuiltins();
  sources.fallback_files = {
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, Arch
      "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later
      "/etc/ssl/ca-bundle.pem",                             // openSUSE
      "/etc/ssl/cert.pem",                                  // Alpine, macOS
      "/opt/homebrew/etc/openssl@3/cert.pem",               // macOS with Homebrew
      "/usr/local/etc/openssl@3/cert.pem",
  };
  sources.fallback_dirs = {"/etc/ssl/certs", "/etc/pki/tls/certs", "/var/lib/ca-certificates/pem"};
  return sources;
}

}  // namespace qb::net
