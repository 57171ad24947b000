// Where the trusted roots are on Windows: the system's ROOT certificate store, which OpenSSL
// cannot read by itself, and SSL_CERT_FILE / SSL_CERT_DIR when the user sets them.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <openssl/x509.h>

#include "net/tls_roots.h"
#include "os/system.h"

namespace qb::net {

const char* const kSystemStoreName = "the Windows ROOT certificate store";

bool AddSystemStoreRoots(SSL_CTX* context) {
  const HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return false;
  X509_STORE* trusted = SSL_CTX_get_cert_store(context);
  int added = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;  // a certificate OpenSSL cannot read is no root of ours
    if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
    X509_free(x509);
  }
  CertCloseStore(store, 0);
  return added > 0;
}

TrustSources TrustSources::System() {
  TrustSources sources;
  sources.builtin_file = EnvironmentValue(X509_get_default_cert_file_env());
  sources.builtin_dir = EnvironmentValue(X509_get_default_cert_dir_env());
  sources.system_store = true;
  return sources;
}

}  // namespace qb::net
