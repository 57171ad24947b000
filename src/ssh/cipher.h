// Packet protection for one direction: the cipher and MAC tables, and the four ways a packet is
// encrypted and authenticated (none, CTR with a MAC, CTR with an encrypt-then-MAC, and the two
// AEADs). Adding an algorithm means adding one table row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ssh/secret.h"

namespace qb::ssh {

enum class CipherKind { kAesCtr, kAesGcm, kChaCha20Poly1305 };

struct CipherSpec {
  std::string_view name;
  CipherKind kind;
  size_t key_size;
  size_t iv_size;
};

struct MacSpec {
  std::string_view name;
  const char* digest;
  size_t key_size;
  size_t tag_size;
  bool encrypt_then_mac;
};

// In order of preference.
std::span<const CipherSpec> SupportedCiphers();
std::span<const MacSpec> SupportedMacs();
// True for the AEAD ciphers, which bring their own integrity and take no MAC.
inline bool IsAead(const CipherSpec& c) { return c.kind != CipherKind::kAesCtr; }

// A packet to seal: `packet` holds its length field, padding length and padding in place, and
// room for the payload between them, which is still in the pieces of `payload`. Sealing reads
// the payload from there, so that it is not copied first.
struct PlainPacket {
  std::span<uint8_t> packet;
  std::span<const std::span<const uint8_t>> payload;

  // Calls visit(source, offset, n) for the bytes [from, packet.size()) in order, in runs that
  // are contiguous in the source; offset is where they belong in `packet`.
  template <typename Visit>
  bool ForEach(size_t from, Visit visit) const {
    auto run = [&](const uint8_t* source, size_t at, size_t n) {
      const size_t begin = std::max(at, from);
      return begin >= at + n || visit(source + (begin - at), begin, at + n - begin);
    };
    if (!run(packet.data(), 0, 5)) return false;
    size_t at = 5;
    for (const auto& piece : payload) {
      if (!piece.empty() && !run(piece.data(), at, piece.size())) return false;
      at += piece.size();
    }
    return run(packet.data() + at, at, packet.size() - at);
  }
};

// How one direction of packets is protected. A packet here is the length field and everything
// after it up to (not including) the tag.
class PacketProtection {
 public:
  virtual ~PacketProtection() = default;

  // Padding aligns to this.
  virtual size_t block_size() const = 0;
  virtual size_t tag_size() const = 0;
  // True when the length field travels outside the aligned, encrypted part (ETM and AEAD).
  virtual bool length_outside_alignment() const = 0;
  // Bytes OpenLength needs.
  virtual size_t length_bytes_needed() const = 0;

  // Fills plain.packet with the encrypted packet and writes tag_size() bytes to `tag`; false
  // when OpenSSL failed.
  virtual bool Seal(uint32_t sequence, const PlainPacket& plain, uint8_t* tag) = 0;
  // The packet length from the first length_bytes_needed() bytes. Called once per packet: it
  // may decrypt those bytes in place.
  virtual uint32_t OpenLength(uint32_t sequence, std::span<uint8_t> first) = 0;
  // Authenticates the whole packet and decrypts what OpenLength left; false when the MAC or tag
  // does not match.
  virtual bool Open(uint32_t sequence, std::span<uint8_t> packet, const uint8_t* tag) = 0;
};

// Before the first NEWKEYS.
std::unique_ptr<PacketProtection> MakeNoProtection();
// `mac` is ignored (and may be null) for an AEAD cipher. Returns null only when OpenSSL cannot
// set the algorithm up.
std::unique_ptr<PacketProtection> MakePacketProtection(const CipherSpec& cipher, const MacSpec* mac, bool encrypt,
                                                       const SecretBytes& key, const SecretBytes& iv,
                                                       const SecretBytes& mac_key);

}  // namespace qb::ssh
