// Trusted roots on Windows: the system's ROOT store, and SSL_CERT_FILE beside it when set.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "net/tls_roots.h"
#include "support/temp_dir.h"

namespace qb::net {
namespace {

// A self-signed authority in PEM, made here since the openssl tool is not at hand.
std::string SelfSignedAuthority() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("qb test ca"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

TEST(TlsRootsWindowsTest, RootsComeFromTheSystemStoreAndTheFileNamedBeside) {
  ::_putenv_s("SSL_CERT_FILE", "");
  ::_putenv_s("SSL_CERT_DIR", "");
  auto context = NewTlsClientContext();
  ASSERT_TRUE(context.ok()) << context.error().text();
  EXPECT_EQ(context->roots, kSystemStoreName);

  test::TempDir dir;
  const std::string file = dir.Write("extra-ca.pem", SelfSignedAuthority());
  ::_putenv_s("SSL_CERT_FILE", file.c_str());
  context = NewTlsClientContext();
  ::_putenv_s("SSL_CERT_FILE", "");
  ASSERT_TRUE(context.ok()) << context.error().text();
  EXPECT_EQ(context->roots, file + ", " + kSystemStoreName);
}

}  // namespace
}  // namespace qb::net
