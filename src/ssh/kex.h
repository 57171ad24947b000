// Key exchange: the method table, algorithm negotiation (RFC 4253 section 7.1), the client's side
// of each method, the exchange hash and the derivation of the session keys.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "ssh/cipher.h"
#include "ssh/host_key.h"
#include "ssh/messages.h"
#include "ssh/secret.h"

namespace qb::ssh {

enum class KexKind { kCurve25519, kEcdh, kDiffieHellmanGroup14 };

struct KexSpec {
  std::string_view name;
  KexKind kind;
  const char* digest;
  const char* curve;  // OpenSSL group name for ECDH
};

// In order of preference.
std::span<const KexSpec> SupportedKex();

inline constexpr std::string_view kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr std::string_view kStrictKexServer = "kex-strict-s-v00@openssh.com";

// The client's KEXINIT payload, offering every supported algorithm in order of preference.
std::vector<uint8_t> BuildClientKexInit();

struct NegotiatedAlgorithms {
  const KexSpec* kex = nullptr;
  const HostKeySpec* host_key = nullptr;
  const CipherSpec* cipher_c2s = nullptr;
  const CipherSpec* cipher_s2c = nullptr;
  const MacSpec* mac_c2s = nullptr;  // null for an AEAD cipher
  const MacSpec* mac_s2c = nullptr;
  // The server offered strict key exchange.
  bool strict = false;
  // The server sent a guessed key-exchange packet that must be ignored (its guess was wrong).
  bool ignore_guessed_packet = false;
};

// Chooses, for each list, the first client algorithm that the server also offers.
Result<NegotiatedAlgorithms> Negotiate(const KexInitMessage& server);

// The client's half of one key agreement.
class KeyAgreement {
 public:
  virtual ~KeyAgreement() = default;
  // The client's public value as the init message and the exchange hash carry it.
  virtual void WriteClientPublic(WireWriter& w) const = 0;
  // The server's public value in the exchange hash's encoding.
  virtual void WriteServerPublic(WireWriter& w, ByteSpan server_public) const = 0;
  // Checks the server's public value and computes the shared secret, mpint-encoded (with its
  // length field) as the hash and the key derivation take it.
  virtual Result<> Agree(ByteSpan server_public, SecretBytes& shared_secret_mpint) = 0;
};

Result<std::unique_ptr<KeyAgreement>> StartKeyAgreement(const KexSpec& spec);

// The exchange hash H (RFC 4253 section 8) over the parts that both sides saw.
struct ExchangeHashInput {
  std::string_view client_version;
  std::string_view server_version;
  ByteSpan client_kexinit;
  ByteSpan server_kexinit;
  ByteSpan host_key;
  ByteSpan server_public;
  const SecretBytes* shared_secret_mpint = nullptr;
};
std::vector<uint8_t> ComputeExchangeHash(const KexSpec& spec, const KeyAgreement& agreement,
                                         const ExchangeHashInput& in);

// Derives `size` bytes with the letter `letter` (RFC 4253 section 7.2).
SecretBytes DeriveKey(const KexSpec& spec, const SecretBytes& shared_secret_mpint, ByteSpan hash, char letter,
                      ByteSpan session_id, size_t size);

}  // namespace qb::ssh
