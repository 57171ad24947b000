/*
 * Checks that the server holds the private half of the host key it presents, by verifying its
 * signature over the exchange hash with OpenSSL. Negotiation picks a row of the table, and
 * VerifyHostKeySignature takes that row as its spec. It turns the key blob into an OpenSSL key,
 * unwraps the signature, converts an ECDSA one to DER, and verifies last. Whether the key is the
 * one expected of this host is a separate question, left to the caller.
 */
#include "ssh/host_key.h"

#include <memory>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "common/openssl_ptr.h"

namespace qb::ssh {

namespace {

// An RSA key has one blob type but two signature algorithms, so name and key_type differ in the
// last two rows: ParseKey compares the blob with key_type, the signature check compares with name.
constexpr HostKeySpec kHostKeys[] = {
    {"ssh-ed25519", "ssh-ed25519", nullptr, nullptr},
    {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", "SHA256", "nistp256"},
    {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", "SHA384", "nistp384"},
    {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", "SHA512", "nistp521"},
    {"rsa-sha2-512", "ssh-rsa", "SHA512", nullptr},
    {"rsa-sha2-256", "ssh-rsa", "SHA256", nullptr},
};

// Keys smaller than this are refused; larger ones cost too much to check.
constexpr size_t kMinRsaBits = 1024;
constexpr size_t kMaxRsaBits = 16384;

using openssl::Pkey;

const char* OpenSslCurveName(std::string_view ssh_curve) {
  if (ssh_curve == "nistp256") return "P-256";
  if (ssh_curve == "nistp384") return "P-384";
  if (ssh_curve == "nistp521") return "P-521";
  return nullptr;
}

// Only borrows the builder. On any failure key stays null and the returned Pkey is empty, so
// callers test just the result.
Pkey KeyFromParams(const char* type, OSSL_PARAM_BLD* builder) {
  openssl::Params params(OSSL_PARAM_BLD_to_param(builder));
  openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
    EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get());
  }
  return Pkey(key);
}

Pkey ParseEcdsaKey(const HostKeySpec& spec, WireReader& r) {
  std::string_view curve;
  ByteSpan point;
  r.ReadString(curve);
  r.ReadString(point);
  // 0x04 marks an uncompressed point, the one form accepted; the empty test must come before
  // point[0].
  if (!r.Done() || curve != spec.curve || point.empty() || point[0] != 0x04) return nullptr;
  openssl::ParamBuilder builder(OSSL_PARAM_BLD_new());
  if (!builder) return nullptr;
  Pkey key;
  if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, OpenSslCurveName(curve), 0) == 1 &&
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) == 1) {
    key = KeyFromParams("EC", builder.get());
  }
  if (!key) return nullptr;
  // The point must lie on the curve.
  openssl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  const bool valid = check && EVP_PKEY_public_check(check.get()) == 1;
  return valid ? std::move(key) : nullptr;
}

Pkey ParseRsaKey(WireReader& r) {
  ByteSpan e;
  ByteSpan n;
  r.ReadPositiveMpint(e);
  r.ReadPositiveMpint(n);
  if (!r.Done() || e.empty() || n.empty() || e.size() > 8) return nullptr;
  // A coarse filter on the byte length before any bignum is made; the exact bit count is tested
  // below. A modulus of 1023 bits fills 128 bytes, counts as 1024 here and passes, then fails on
  // BN_num_bits.
  const size_t bits = n.size() * 8;
  if (bits < kMinRsaBits || bits > kMaxRsaBits + 8) return nullptr;
  openssl::Bignum bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  openssl::Bignum bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  openssl::ParamBuilder builder(OSSL_PARAM_BLD_new());
  Pkey key;
  // The builder keeps pointers to the numbers pushed, so bn_n and bn_e must live until
  // KeyFromParams has built the parameters.
  if (bn_n && bn_e && builder && static_cast<size_t>(BN_num_bits(bn_n.get())) >= kMinRsaBits &&
      static_cast<size_t>(BN_num_bits(bn_n.get())) <= kMaxRsaBits && BN_is_odd(bn_e.get()) &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) == 1) {
    key = KeyFromParams("RSA", builder.get());
  }
  return key;
}

// The blob's own type must match before anything else is read. Rows with a curve are ECDSA and
// ssh-rsa is tested by name; what remains is Ed25519, a raw key of exactly 32 bytes.
Pkey ParseKey(const HostKeySpec& spec, ByteSpan blob) {
  WireReader r(blob);
  std::string_view type;
  if (!r.ReadString(type) || type != spec.key_type) return nullptr;
  if (spec.curve) return ParseEcdsaKey(spec, r);
  if (type == "ssh-rsa") return ParseRsaKey(r);
  ByteSpan raw;
  r.ReadString(raw);
  if (!r.Done() || raw.size() != 32) return nullptr;
  return Pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

// ECDSA signatures travel as two mpints; OpenSSL verifies DER.
bool EcdsaSignatureToDer(ByteSpan ssh_signature, std::vector<uint8_t>& der) {
  WireReader r(ssh_signature);
  ByteSpan r_bytes;
  ByteSpan s_bytes;
  r.ReadPositiveMpint(r_bytes);
  r.ReadPositiveMpint(s_bytes);
  // 521 bits need 66 bytes, so no curve in the table has a longer r or s.
  if (!r.Done() || r_bytes.empty() || s_bytes.empty() || r_bytes.size() > 66 || s_bytes.size() > 66) {
    return false;
  }
  openssl::EcdsaSig sig(ECDSA_SIG_new());
  openssl::Bignum bn_r(BN_bin2bn(r_bytes.data(), static_cast<int>(r_bytes.size()), nullptr));
  openssl::Bignum bn_s(BN_bin2bn(s_bytes.data(), static_cast<int>(s_bytes.size()), nullptr));
  // ECDSA_SIG_set0 takes ownership only when it succeeds; on failure bn_r and bn_s still free
  // their numbers.
  if (!sig || !bn_r || !bn_s || ECDSA_SIG_set0(sig.get(), bn_r.get(), bn_s.get()) != 1) return false;
  // The signature owns both numbers from here on.
  bn_r.release();
  bn_s.release();
  unsigned char* out = nullptr;
  const int n = i2d_ECDSA_SIG(sig.get(), &out);
  if (n <= 0) return false;
  der.assign(out, out + n);
  OPENSSL_free(out);
  return true;
}

}  // namespace

std::span<const HostKeySpec> SupportedHostKeys() { return kHostKeys; }

Result<> VerifyHostKeySignature(const HostKeySpec& spec, ByteSpan key_blob, ByteSpan signature_blob, ByteSpan data) {
  Pkey key = ParseKey(spec, key_blob);
  if (!key) return Error("ssh: malformed or unacceptable " + std::string(spec.name) + " host key");

  WireReader r(signature_blob);
  std::string_view sig_name;
  ByteSpan sig;
  r.ReadString(sig_name);
  r.ReadString(sig);
  // The signature must name the negotiated algorithm: an rsa-sha2-256 signature is refused when
  // rsa-sha2-512 was chosen, though both use the same key.
  if (!r.Done() || sig_name != spec.name) return Error(ErrorKind::kProtocol, "ssh: malformed host key signature");

  std::vector<uint8_t> der;
  if (spec.curve) {
    if (!EcdsaSignatureToDer(sig, der)) return Error(ErrorKind::kProtocol, "ssh: malformed host key signature");
    // sig now points into der, which is declared outside this block so that it outlives the
    // verification.
    sig = der;
  }
  openssl::MdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 has a null digest and hashes the message itself, hence the one-shot EVP_DigestVerify.
  // Its result can be negative on error, so only 1 counts as valid.
  const bool ok = ctx &&
                  EVP_DigestVerifyInit_ex(ctx.get(), nullptr, spec.digest, nullptr, nullptr, key.get(), nullptr) == 1 &&
                  EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
  if (!ok) return Error("ssh: host key signature over the exchange hash does not verify");
  return Ok();
}

}  // namespace qb::ssh
