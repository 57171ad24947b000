// Roots read on demand (the macOS System keychain's way in): read once, only when a chain needs
// them, and only self-signed authorities among them trusted.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "net/tls_roots.h"

namespace qb::net {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

struct Issued {
  Key key{EVP_EC_gen("P-256"), EVP_PKEY_free};
  Cert cert{X509_new(), X509_free};
};

// A certificate named `name`, signed by `issuer` (or by itself), an authority when `ca`.
Issued Issue(const char* name, bool ca, const Issued* issuer = nullptr) {
  Issued made;
  X509* cert = made.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(issuer ? issuer->cert.get() : cert));
  X509_set_pubkey(cert, made.key.get());
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* constraints =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(cert, constraints, -1);
  X509_EXTENSION_free(constraints);
  X509_sign(cert, issuer ? issuer->key.get() : made.key.get(), EVP_sha256());
  return made;
}

std::string Pem(const Issued& issued) {
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(out.get(), issued.cert.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Whether `leaf` (with `chain` as the peer would send it) verifies against the context's roots.
bool Verifies(SSL_CTX* context, const Issued& leaf, const Issued* intermediate = nullptr) {
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                   [](STACK_OF(X509) * s) { sk_X509_free(s); });
  if (intermediate) sk_X509_push(chain.get(), intermediate->cert.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> verify(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  X509_STORE_CTX_init(verify.get(), SSL_CTX_get_cert_store(context), leaf.cert.get(), chain.get());
  return X509_verify_cert(verify.get()) == 1;
}

struct OnDemandFixture {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
  std::atomic<int> loads{0};

  explicit OnDemandFixture(std::string pem) {
    AddRootsOnDemand(context.get(), [this, pem] {
      ++loads;
      return pem;
    });
  }
};

TEST(TlsRootsOnDemandTest, SelfSignedAuthoritiesAreTrustedAndReadOnce) {
  const Issued root = Issue("qb keychain root", true);
  const Issued other = Issue("qb other root", true);
  const Issued leaf = Issue("localhost", false, &root);
  OnDemandFixture fixture("some text before\n" + Pem(other) + Pem(root));
  EXPECT_EQ(fixture.loads, 0);  // nothing is read before a chain needs it
  EXPECT_TRUE(Verifies(fixture.context.get(), leaf));
  EXPECT_TRUE(Verifies(fixture.context.get(), leaf));
  const Issued stranger = Issue("localhost", false, &other);
  EXPECT_TRUE(Verifies(fixture.context.get(), stranger));
  EXPECT_EQ(fixture.loads, 1);
}

TEST(TlsRootsOnDemandTest, WhatIsNoSelfSignedAuthorityIsNoRoot) {
  const Issued root = Issue("qb keychain root", true);
  const Issued intermediate = Issue("qb keychain intermediate", true, &root);
  const Issued leaf = Issue("localhost", false, &intermediate);
  const Issued lone = Issue("qb self-signed leaf", false);
  const struct {
    const char* name;
    std::string pem;
    const Issued& peer;
    const Issued* sent;
  } cases[] = {
      {"an intermediate alone", Pem(intermediate), leaf, nullptr},
      {"an intermediate, the peer sending it too", Pem(intermediate), leaf, &intermediate},
      {"a self-signed certificate that is no authority", Pem(lone), lone, nullptr},
      {"nothing read", "", leaf, &intermediate},
      {"text that is no PEM", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n", leaf, nullptr},
  };
  for (const auto& c : cases) {
    OnDemandFixture fixture(c.pem);
    EXPECT_FALSE(Verifies(fixture.context.get(), c.peer, c.sent)) << c.name;
    EXPECT_FALSE(Verifies(fixture.context.get(), c.peer, c.sent)) << c.name;
    EXPECT_EQ(fixture.loads, 1) << c.name;
  }
  // The same chain verifies once its root is among those read.
  OnDemandFixture with_root(Pem(root));
  EXPECT_TRUE(Verifies(with_root.context.get(), leaf, &intermediate));
}

TEST(TlsRootsOnDemandTest, NotReadWhileTheOtherRootsSuffice) {
  const Issued root = Issue("qb file root", true);
  const Issued leaf = Issue("localhost", false, &root);
  OnDemandFixture fixture(Pem(Issue("qb keychain root", true)));
  X509_STORE_add_cert(SSL_CTX_get_cert_store(fixture.context.get()), root.cert.get());
  EXPECT_TRUE(Verifies(fixture.context.get(), leaf));
  EXPECT_EQ(fixture.loads, 0);
}

}  // namespace
}  // namespace qb::net
