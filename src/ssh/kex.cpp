/*
 * Carries out the client's side of the SSH key exchange, short of sending packets.
 * BuildClientKexInit makes the offer, Negotiate picks the algorithms from the server's one, and
 * StartKeyAgreement makes a key pair for the chosen method. Its Agree turns the server's public
 * value into the shared secret, which ComputeExchangeHash and then DeriveKey consume. The secret
 * travels as a complete mpint, length field included, since both feed it to the digest unchanged.
 * The same KeyAgreement object must serve Agree and the hash.
 */
#include "ssh/kex.h"

#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include "common/go_format.h"
#include "common/openssl_ptr.h"

namespace qb::ssh {

namespace {

// Order is preference, as FirstCommon takes the first match. The digest serves both the exchange
// hash and DeriveKey; the last column is an OpenSSL group name, set for ECDH alone. The first two
// rows are one method under two names.
constexpr KexSpec kKexMethods[] = {
    {"curve25519-sha256", KexKind::kCurve25519, "SHA256", nullptr},
    {"curve25519-sha256@libssh.org", KexKind::kCurve25519, "SHA256", nullptr},
    {"ecdh-sha2-nistp256", KexKind::kEcdh, "SHA256", "P-256"},
    {"ecdh-sha2-nistp384", KexKind::kEcdh, "SHA384", "P-384"},
    {"ecdh-sha2-nistp521", KexKind::kEcdh, "SHA512", "P-521"},
    {"diffie-hellman-group14-sha256", KexKind::kDiffieHellmanGroup14, "SHA256", nullptr},
};

// RFC 3526 group 14, generator 2.
constexpr const char* kGroup14Prime =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

std::string JoinNames(auto table, bool with_strict_marker) {
  std::string out;
  for (const auto& entry : table) {
    if (!out.empty()) out += ',';
    out += entry.name;
  }
  if (with_strict_marker) {
    out += ',';
    out += kStrictKexClient;
  }
  return out;
}

// Our order decides, not the server's: offered ecdh-sha2-nistp256,curve25519-sha256, it returns
// curve25519-sha256, which stands first in our table. The pointer leads into the table; null means
// nothing in common.
template <class Spec>
const Spec* FirstCommon(std::span<const Spec> ours, std::string_view theirs) {
  for (const auto& spec : ours) {
    if (NameListContains(theirs, spec.name)) return &spec;
  }
  return nullptr;
}

std::string_view FirstName(std::string_view list) { return list.substr(0, list.find(',')); }

// `magnitude` (big-endian, unsigned) as an mpint with its length field, kept in wiped memory.
SecretBytes SecretMpint(const uint8_t* magnitude, size_t n) {
  // An mpint must be in its shortest form, or our hash would differ from the server's. The bytes
  // 00 00 80 01 lose two zeros, then get one back because 0x80 has the sign bit set: 00 00 00 03
  // 00 80 01. Zero becomes a length of 0 with no contents.
  while (n > 0 && magnitude[0] == 0) {
    ++magnitude;
    --n;
  }
  const bool pad = n > 0 && (magnitude[0] & 0x80);
  SecretBytes out(4 + (pad ? 1 : 0) + n);
  StoreBigEndian32(out.data(), static_cast<uint32_t>(n + (pad ? 1 : 0)));
  if (pad) out.data()[4] = 0;
  if (n > 0) std::memcpy(out.data() + 4 + (pad ? 1 : 0), magnitude, n);
  return out;
}

using openssl::Pkey;

// Derives the raw shared secret of `own` and `peer`.
bool Derive(EVP_PKEY* own, EVP_PKEY* peer, SecretBytes& out) {
  openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
  size_t n = 0;
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer_ex(ctx.get(), peer, 1) == 1 &&
            EVP_PKEY_derive(ctx.get(), nullptr, &n) == 1;
  if (ok) {
    out.Resize(n);
    ok = EVP_PKEY_derive(ctx.get(), out.data(), &n) == 1;
    out.Resize(n);
  }
  return ok;
}

// One fresh X25519 key pair per object. Both public values go into the hash as strings, not as
// mpints like those of group 14.
class Curve25519Agreement final : public KeyAgreement {
 public:
  static std::unique_ptr<KeyAgreement> Make() {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    auto agreement = std::make_unique<Curve25519Agreement>();
    size_t n = sizeof agreement->public_;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), agreement->public_, &n) != 1 || n != 32) {
      return nullptr;
    }
    agreement->key_ = std::move(key);
    return agreement;
  }

  void WriteClientPublic(WireWriter& w) const override { w.String(ByteSpan(public_, 32)); }
  void WriteServerPublic(WireWriter& w, ByteSpan server_public) const override { w.String(server_public); }

  // On any failure shared is left as it was.
  Result<> Agree(ByteSpan server_public, SecretBytes& shared) override {
    if (server_public.size() != 32)
      return Error(ErrorKind::kProtocol, "ssh: malformed curve25519 public key from the server");
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, server_public.data(), 32));
    SecretBytes raw;
    // OpenSSL refuses the all-zero result of a low-order point (RFC 8731 section 3).
    if (!peer || !Derive(key_.get(), peer.get(), raw) || raw.size() != 32) {
      return Error("ssh: curve25519 key agreement failed");
    }
    // The 32 bytes are read as a big-endian number just as X25519 put them out, without reversal,
    // and so lose any leading zeros.
    shared = SecretMpint(raw.data(), raw.size());
    return Ok();
  }

 private:
  Pkey key_;
  uint8_t public_[32] = {};
};

// ECDH over one NIST curve, for the three ecdh-sha2 methods. public_ is the encoded point 04 || X
// || Y, 65 bytes for P-256, and its size is also the size required of the server's point.
class EcdhAgreement final : public KeyAgreement {
 public:
  static std::unique_ptr<KeyAgreement> Make(const char* curve) {
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!key) return nullptr;
    auto agreement = std::make_unique<EcdhAgreement>();
    size_t n = 0;
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &n) != 1) {
      return nullptr;
    }
    agreement->public_.resize(n);
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, agreement->public_.data(), n,
                                        &n) != 1) {
      return nullptr;
    }
    // Keeps the pointer, not a copy, so the name must outlive the object; StartKeyAgreement passes
    // a literal from kKexMethods.
    agreement->curve_ = curve;
    agreement->key_ = std::move(key);
    return agreement;
  }

  void WriteClientPublic(WireWriter& w) const override { w.String(public_); }
  void WriteServerPublic(WireWriter& w, ByteSpan server_public) const override { w.String(server_public); }

  Result<> Agree(ByteSpan server_public, SecretBytes& shared) override {
    // Only uncompressed points, as RFC 5656 section 4 requires.
    if (server_public.size() != public_.size() || server_public[0] != 0x04) {
      return Error(ErrorKind::kProtocol, "ssh: malformed ECDH public key from the server");
    }
    Pkey peer;
    openssl::ParamBuilder builder(OSSL_PARAM_BLD_new());
    if (builder && OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve_, 0) == 1 &&
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, server_public.data(),
                                         server_public.size()) == 1) {
      openssl::Params params(OSSL_PARAM_BLD_to_param(builder.get()));
      openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
      EVP_PKEY* raw = nullptr;
      if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1) {
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get());
      }
      peer.reset(raw);
    }
    // A point off the curve must be refused before Derive combines it with the private key, as the
    // result could give away parts of that key.
    bool valid = false;
    if (peer) {
      openssl::PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, peer.get(), nullptr));
      valid = check && EVP_PKEY_public_check(check.get()) == 1;
    }
    SecretBytes raw;
    if (!valid || !Derive(key_.get(), peer.get(), raw)) return Error("ssh: ECDH key agreement failed");
    shared = SecretMpint(raw.data(), raw.size());
    return Ok();
  }

 private:
  Pkey key_;
  const char* curve_ = nullptr;
  std::vector<uint8_t> public_;
};

// Owns its numbers, so it can be moved but not copied: a copy would free them twice.
class Group14Agreement final : public KeyAgreement {
 public:
  // Picks the secret exponent x and computes e = 2^x mod p. public_ holds e as a bare magnitude,
  // with no sign byte.
  static std::unique_ptr<KeyAgreement> Make() {
    auto a = std::make_unique<Group14Agreement>();
    a->ctx_.reset(BN_CTX_new());
    a->x_.reset(BN_secure_new());
    openssl::Bignum e(BN_new());
    openssl::Bignum g(BN_new());
    BIGNUM* p = nullptr;
    const bool parsed = BN_hex2bn(&p, kGroup14Prime) != 0;
    a->p_.reset(p);
    // x has exactly 512 bits, its top bit forced to 1. The constant-time exponentiation keeps the
    // running time from depending on x.
    const bool ok = parsed && a->ctx_ && a->x_ && e && g && BN_set_word(g.get(), 2) == 1 &&
                    // Twice the bits of the strongest key derived from it (RFC 4253 section 8).
                    BN_priv_rand_ex(a->x_.get(), 512, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY, 0, a->ctx_.get()) == 1 &&
                    BN_mod_exp_mont_consttime(e.get(), g.get(), a->x_.get(), a->p_.get(), a->ctx_.get(), nullptr) == 1;
    if (!ok) return nullptr;
    a->public_.resize(BN_num_bytes(e.get()));
    BN_bn2bin(e.get(), a->public_.data());
    return a;
  }

  void WriteClientPublic(WireWriter& w) const override { w.Mpint(public_); }
  void WriteServerPublic(WireWriter& w, ByteSpan server_public) const override { w.Mpint(Magnitude(server_public)); }

  Result<> Agree(ByteSpan server_public, SecretBytes& shared) override {
    // The server value arrives as an mpint's contents.
    std::vector<uint8_t> wire(4);
    // server_public has no length field, so one is put back in front for WireReader to parse. A
    // magnitude of more than 256 bytes cannot be below the 2048-bit prime.
    StoreBigEndian32(wire.data(), static_cast<uint32_t>(server_public.size()));
    wire.insert(wire.end(), server_public.begin(), server_public.end());
    WireReader r(wire);
    ByteSpan magnitude;
    if (!r.ReadPositiveMpint(magnitude) || magnitude.size() > 256) {
      return Error(ErrorKind::kProtocol, "ssh: malformed DH public value from the server");
    }
    // p_minus_1 is a copy because BN_sub_word changes its argument and p_ is needed as the
    // modulus. The values outside the range would give a predictable secret: f = 1 yields 1, and f
    // = p-1 yields 1 or p-1.
    openssl::Bignum f(BN_bin2bn(magnitude.data(), static_cast<int>(magnitude.size()), nullptr));
    openssl::Bignum p_minus_1(BN_dup(p_.get()));
    openssl::SecretBignum k(BN_secure_new());
    // 1 < f < p-1 (RFC 4253 section 8).
    bool ok = f && p_minus_1 && k && BN_sub_word(p_minus_1.get(), 1) == 1 && BN_cmp(f.get(), BN_value_one()) > 0 &&
              BN_cmp(f.get(), p_minus_1.get()) < 0 &&
              BN_mod_exp_mont_consttime(k.get(), f.get(), x_.get(), p_.get(), ctx_.get(), nullptr) == 1;
    if (ok) {
      // k is below p, so it fits the prime's 256 bytes; BN_bn2binpad adds zeros on the left, which
      // SecretMpint strips again.
      SecretBytes raw(static_cast<size_t>(BN_num_bytes(p_.get())));
      ok = BN_bn2binpad(k.get(), raw.data(), static_cast<int>(raw.size())) > 0;
      if (ok) shared = SecretMpint(raw.data(), raw.size());
    }
    if (!ok) return Error("ssh: DH key agreement failed");
    return Ok();
  }

 private:
  static ByteSpan Magnitude(ByteSpan mpint_contents) {
    while (!mpint_contents.empty() && mpint_contents[0] == 0) mpint_contents = mpint_contents.subspan(1);
    return mpint_contents;
  }

  openssl::BnCtx ctx_;
  openssl::Bignum p_;
  openssl::SecretBignum x_;
  std::vector<uint8_t> public_;
};

}  // namespace

std::span<const KexSpec> SupportedKex() { return kKexMethods; }

// The exchange hash covers this message byte for byte and the cookie is random, so the caller must
// hash the very bytes it sent; a second call gives another message. RFC 4253 section 7.1 fixes the
// order of the fields.
std::vector<uint8_t> BuildClientKexInit() {
  std::vector<uint8_t> out;
  WireWriter w(out);
  w.Byte(msg::kKexInit);
  uint8_t cookie[16];
  RAND_bytes(cookie, sizeof cookie);
  w.Raw(ByteSpan(cookie, sizeof cookie));
  const std::string ciphers = JoinNames(SupportedCiphers(), false);
  const std::string macs = JoinNames(SupportedMacs(), false);
  w.NameList(JoinNames(SupportedKex(), true));
  w.NameList(JoinNames(SupportedHostKeys(), false));
  w.NameList(ciphers);
  w.NameList(ciphers);
  w.NameList(macs);
  w.NameList(macs);
  // No compression in either direction, which Negotiate also requires the server to allow; the two
  // empty lists after it are the languages.
  w.NameList("none");
  w.NameList("none");
  w.NameList("");
  w.NameList("");
  // No guessed key exchange packet follows our offer; the zero after it is a reserved field.
  w.Bool(false);
  w.Uint32(0);
  return out;
}

// Settles the algorithms in turn and returns an error at the first one without a match. The kex
// and host_key pointers lead into static tables, so they stay valid for the life of the program.
Result<NegotiatedAlgorithms> Negotiate(const KexInitMessage& server) {
  NegotiatedAlgorithms a;
  a.kex = FirstCommon(SupportedKex(), server.kex());
  if (!a.kex) return Errorf("ssh: no common key exchange method; the server offers %s", Printable(server.kex()));
  a.host_key = FirstCommon(SupportedHostKeys(), server.host_key());
  if (!a.host_key)
    return Errorf("ssh: no common host key algorithm; the server offers %s", Printable(server.host_key()));
  a.cipher_c2s = FirstCommon(SupportedCiphers(), server.cipher_c2s());
  a.cipher_s2c = FirstCommon(SupportedCiphers(), server.cipher_s2c());
  if (!a.cipher_c2s || !a.cipher_s2c) {
    return Errorf("ssh: no common cipher; the server offers %s", Printable(server.cipher_s2c()));
  }
  // An AEAD cipher authenticates packets itself and needs no MAC. Each direction is judged alone:
  // with an AEAD cipher from client to server and another kind back, only mac_s2c is needed.
  if (!IsAead(*a.cipher_c2s)) a.mac_c2s = FirstCommon(SupportedMacs(), server.mac_c2s());
  if (!IsAead(*a.cipher_s2c)) a.mac_s2c = FirstCommon(SupportedMacs(), server.mac_s2c());
  if ((!IsAead(*a.cipher_c2s) && !a.mac_c2s) || (!IsAead(*a.cipher_s2c) && !a.mac_s2c)) {
    return Errorf("ssh: no common MAC; the server offers %s", Printable(server.mac_s2c()));
  }
  if (!NameListContains(server.compression_c2s(), "none") || !NameListContains(server.compression_s2c(), "none")) {
    return Error("ssh: the server insists on compression");
  }
  // BuildClientKexInit always sends our marker, so the server's marker alone decides.
  a.strict = NameListContains(server.kex(), kStrictKexServer);
  a.ignore_guessed_packet = server.first_kex_packet_follows && (FirstName(server.kex()) != a.kex->name ||
                                                                FirstName(server.host_key()) != a.host_key->name);
  return a;
}

Result<std::unique_ptr<KeyAgreement>> StartKeyAgreement(const KexSpec& spec) {
  std::unique_ptr<KeyAgreement> a;
  switch (spec.kind) {
    case KexKind::kCurve25519: a = Curve25519Agreement::Make(); break;
    case KexKind::kEcdh: a = EcdhAgreement::Make(spec.curve); break;
    case KexKind::kDiffieHellmanGroup14: a = Group14Agreement::Make(); break;
  }
  if (!a) return Errorf("ssh: cannot start %s key exchange", spec.name);
  return a;
}

std::vector<uint8_t> ComputeExchangeHash(const KexSpec& spec, const KeyAgreement& agreement,
                                         const ExchangeHashInput& in) {
  // head holds the public parts in the order both sides must hash them. The secret goes to the
  // digest from its own buffer, so that it is not copied into this ordinary vector.
  std::vector<uint8_t> head;
  WireWriter w(head);
  w.String(in.client_version);
  w.String(in.server_version);
  w.String(in.client_kexinit);
  w.String(in.server_kexinit);
  w.String(in.host_key);
  agreement.WriteClientPublic(w);
  agreement.WriteServerPublic(w, in.server_public);
  // Room for the longest digest, cut below to what was written, such as 32 bytes for SHA256. A
  // failed digest gives an empty vector, which the caller must test for.
  std::vector<uint8_t> hash(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  openssl::Md md(EVP_MD_fetch(nullptr, spec.digest, nullptr));
  openssl::MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = md && ctx && EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), head.data(), head.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), in.shared_secret_mpint->data(), in.shared_secret_mpint->size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), hash.data(), &n) == 1;
  hash.resize(ok ? n : 0);
  return hash;
}

SecretBytes DeriveKey(const KexSpec& spec, const SecretBytes& shared_secret_mpint, ByteSpan hash, char letter,
                      ByteSpan session_id, size_t size) {
  SecretBytes out;
  openssl::Md md(EVP_MD_fetch(nullptr, spec.digest, nullptr));
  openssl::MdCtx ctx(EVP_MD_CTX_new());
  uint8_t block[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const uint8_t letter_byte = static_cast<uint8_t>(letter);
  // K1 = HASH(K || H || letter || session_id); Kn = HASH(K || H || K1 || ... || Kn-1).
  bool ok = md && ctx && EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), shared_secret_mpint.data(), shared_secret_mpint.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), hash.data(), hash.size()) == 1 &&
            EVP_DigestUpdate(ctx.get(), &letter_byte, 1) == 1 &&
            EVP_DigestUpdate(ctx.get(), session_id.data(), session_id.size()) == 1 &&
            EVP_DigestFinal_ex(ctx.get(), block, &n) == 1;
  if (ok) out.Append(block, n);
  // Grows by whole digests, each block hashing all output so far; letter and session_id enter only
  // the first. With SHA256 and size 48, one pass brings 32 bytes to 64, and the final Resize cuts
  // them to 48.
  while (ok && out.size() < size) {
    ok = EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), shared_secret_mpint.data(), shared_secret_mpint.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), hash.data(), hash.size()) == 1 &&
         EVP_DigestUpdate(ctx.get(), out.data(), out.size()) == 1 && EVP_DigestFinal_ex(ctx.get(), block, &n) == 1;
    if (ok) out.Append(block, n);
  }
  OPENSSL_cleanse(block, sizeof block);
  // No partial key gets out: a failure in any block gives an empty result.
  if (!ok) return SecretBytes();
  out.Resize(size);
  return out;
}

}  // namespace qb::ssh
