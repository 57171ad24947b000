/*
 * Seals and opens SSH packets through OpenSSL, with one object for each direction.
 * MakePacketProtection checks the length of the key material, builds keyed contexts and hands them
 * to the class for the cipher kind. A sender calls Seal once per packet; a receiver calls
 * OpenLength and then Open on the same bytes, because OpenLength may already have decrypted the
 * first of them. The CTR keystream position and the GCM nonce carry over from one packet to the
 * next, so packets must pass through in the order they travel, while the ChaCha20 class derives
 * its nonce from the sequence number.
 */
#include "ssh/cipher.h"

#include <array>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "common/openssl_ptr.h"
#include "ssh/wire.h"

namespace qb::ssh {

namespace {

// The last two columns are the key and IV bytes that MakePacketProtection demands.
// ChaCha20-Poly1305 takes 64 key bytes because it uses two 32-byte keys, and no IV because the
// sequence number is its nonce.
constexpr CipherSpec kCiphers[] = {
    {"aes256-gcm@openssh.com", CipherKind::kAesGcm, 32, 12},
    {"aes128-gcm@openssh.com", CipherKind::kAesGcm, 16, 12},
    {"chacha20-poly1305@openssh.com", CipherKind::kChaCha20Poly1305, 64, 0},
    {"aes256-ctr", CipherKind::kAesCtr, 32, 16},
    {"aes192-ctr", CipherKind::kAesCtr, 24, 16},
    {"aes128-ctr", CipherKind::kAesCtr, 16, 16},
};

// The second column is the digest name NewMac passes to OpenSSL; then come key size, tag size and
// whether the MAC covers the encrypted packet. CtrProtection keeps a reference to its row, so a
// row must outlive the objects made from it.
constexpr MacSpec kMacs[] = {
    {"hmac-sha2-256-etm@openssh.com", "SHA256", 32, 32, true},
    {"hmac-sha2-512-etm@openssh.com", "SHA512", 64, 64, true},
    {"hmac-sha2-256", "SHA256", 32, 32, false},
    {"hmac-sha2-512", "SHA512", 64, 64, false},
    // Last, for servers that offer nothing better; HMAC-SHA1 is still sound as a MAC.
    {"hmac-sha1-etm@openssh.com", "SHA1", 20, 20, true},
    {"hmac-sha1", "SHA1", 20, 20, false},
};

using openssl::CipherCtx;
using openssl::MacCtx;

// Gives null for a key size without a case, such as a 24-byte GCM key. NewCipher turns that null
// into a failed setup, so a new table row with another size needs a case here too.
const EVP_CIPHER* AesCipher(CipherKind kind, size_t key_size) {
  if (kind == CipherKind::kAesCtr) {
    switch (key_size) {
      case 16: return EVP_aes_128_ctr();
      case 24: return EVP_aes_192_ctr();
      case 32: return EVP_aes_256_ctr();
    }
  } else if (kind == CipherKind::kAesGcm) {
    switch (key_size) {
      case 16: return EVP_aes_128_gcm();
      case 32: return EVP_aes_256_gcm();
    }
  }
  return nullptr;
}

// A null iv loads only the key, which is how GCM starts, since it sets a nonce for each packet.
// Returns null when any step fails, and the context is then freed by its owner.
CipherCtx NewCipher(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t* iv, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || !cipher || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
    return nullptr;
  }
  return ctx;
}

// Runs the stream or CTR cipher over `data` in place.
bool Crypt(EVP_CIPHER_CTX* ctx, uint8_t* data, size_t n) {
  int out = 0;
  // These ciphers give out as many bytes as they take in, so any other count is treated as a
  // failure. Zero bytes succeed without a call to OpenSSL.
  return n == 0 || (EVP_CipherUpdate(ctx, data, &out, data, static_cast<int>(n)) == 1 && static_cast<size_t>(out) == n);
}

// Runs the stream or CTR cipher over the bytes [from, to) of `plain`, into their place.
bool Crypt(EVP_CIPHER_CTX* ctx, const PlainPacket& plain, size_t from, size_t to) {
  return plain.ForEach(from, [&](const uint8_t* source, size_t at, size_t n) {
    // ForEach runs to the end of the packet, so runs that start at or after `to` are skipped and
    // the one that crosses it is cut short.
    if (at >= to) return true;
    n = std::min(n, to - at);
    int out = 0;
    return EVP_CipherUpdate(ctx, plain.packet.data() + at, &out, source, static_cast<int>(n)) == 1 &&
           static_cast<size_t>(out) == n;
  });
}

// Puts the payload of `plain` into its place, for the parts sent in the clear.
void CopyPayload(const PlainPacket& plain) {
  // Offset 5 is where the payload begins, after the 4-byte length and the padding length byte.
  // ForEach also visits the padding, which already lies in its place; the pointer comparison keeps
  // memcpy from copying it onto itself.
  plain.ForEach(5, [&](const uint8_t* source, size_t at, size_t n) {
    if (source != plain.packet.data() + at) std::memcpy(plain.packet.data() + at, source, n);
    return true;
  });
}

// Leaves packets in the clear and has no tag, so Open has nothing to compare and accepts every
// packet.
class NoProtection final : public PacketProtection {
 public:
  size_t block_size() const override { return 8; }
  size_t tag_size() const override { return 0; }
  bool length_outside_alignment() const override { return false; }
  size_t length_bytes_needed() const override { return 4; }
  bool Seal(uint32_t, const PlainPacket& plain, uint8_t*) override {
    CopyPayload(plain);
    return true;
  }
  uint32_t OpenLength(uint32_t, std::span<uint8_t> first) override { return LoadBigEndian32(first.data()); }
  bool Open(uint32_t, std::span<uint8_t>, const uint8_t*) override { return true; }
};

// AES-CTR with an HMAC over the sequence number and the plain packet (RFC 4253), or over the
// sequence number and the encrypted packet with the length in the clear (-etm@openssh.com).
class CtrProtection final : public PacketProtection {
 public:
  CtrProtection(CipherCtx cipher, MacCtx mac, const MacSpec& spec)
      : cipher_(std::move(cipher)), mac_(std::move(mac)), spec_(spec) {}

  size_t block_size() const override { return 16; }
  size_t tag_size() const override { return spec_.tag_size; }
  bool length_outside_alignment() const override { return spec_.encrypt_then_mac; }
  // Without encrypt-then-MAC the length is inside the first encrypted block, so that whole 16-byte
  // block must have arrived before the length can be read.
  size_t length_bytes_needed() const override { return spec_.encrypt_then_mac ? 4 : 16; }

  bool Seal(uint32_t sequence, const PlainPacket& plain, uint8_t* tag) override {
    const std::span<uint8_t> packet = plain.packet;
    if (spec_.encrypt_then_mac) {
      // The length stays readable, so encryption starts at offset 4. The MAC must come second,
      // since it covers the encrypted bytes.
      return Crypt(cipher_.get(), plain, 4, packet.size()) && Mac(sequence, packet, tag);
    }
    // The MAC covers the plain packet: the payload is copied in for it.
    CopyPayload(plain);
    // Here the MAC must come first, because Crypt overwrites the plain bytes it covers.
    return Mac(sequence, packet, tag) && Crypt(cipher_.get(), packet.data(), packet.size());
  }

  uint32_t OpenLength(uint32_t, std::span<uint8_t> first) override {
    // Decrypts the first block in place and moves the keystream on by 16 bytes. A second call for
    // the same packet would put the cipher out of step with the sender.
    if (!spec_.encrypt_then_mac) Crypt(cipher_.get(), first.data(), 16);
    return LoadBigEndian32(first.data());
  }

  bool Open(uint32_t sequence, std::span<uint8_t> packet, const uint8_t* tag) override {
    std::array<uint8_t, EVP_MAX_MD_SIZE> expected{};
    if (spec_.encrypt_then_mac) {
      // The MAC is checked before anything is decrypted, so a packet that does not match leaves
      // the keystream where it was.
      if (!Mac(sequence, packet, expected.data())) return false;
      // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not
      // tell how much of a tag matched.
      if (CRYPTO_memcmp(expected.data(), tag, spec_.tag_size) != 0) return false;
      return Crypt(cipher_.get(), packet.data() + 4, packet.size() - 4);
    }
    // Carries on where OpenLength stopped, at byte 16, so the packet must hold at least 16 bytes.
    // The MAC covers the plain packet and can only be checked after this.
    if (!Crypt(cipher_.get(), packet.data() + 16, packet.size() - 16)) return false;
    if (!Mac(sequence, packet, expected.data())) return false;
    return CRYPTO_memcmp(expected.data(), tag, spec_.tag_size) == 0;
  }

 private:
  // Feeds the sequence number to the HMAC as four big-endian bytes, then the packet. The number is
  // not sent, so a packet that was dropped, repeated or moved gives a different MAC.
  bool Mac(uint32_t sequence, std::span<const uint8_t> packet, uint8_t* out) {
    uint8_t seq[4];
    StoreBigEndian32(seq, sequence);
    size_t written = 0;
    // A null key restarts the HMAC with the key it already holds.
    return EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac_.get(), seq, 4) == 1 &&
           EVP_MAC_update(mac_.get(), packet.data(), packet.size()) == 1 &&
           EVP_MAC_final(mac_.get(), out, &written, spec_.tag_size) == 1 && written == spec_.tag_size;
  }

  CipherCtx cipher_;
  MacCtx mac_;
  const MacSpec& spec_;
};

// aes{128,256}-gcm@openssh.com: the length is additional authenticated data; the 12-byte nonce
// is a fixed part and a 64-bit invocation counter that grows by one per packet.
class GcmProtection final : public PacketProtection {
 public:
  // Copies 12 bytes, so iv must hold at least that many; MakePacketProtection has checked it
  // against the iv_size of the table row.
  GcmProtection(CipherCtx cipher, const SecretBytes& iv, bool encrypt) : cipher_(std::move(cipher)), encrypt_(encrypt) {
    std::memcpy(iv_.data(), iv.data(), iv_.size());
  }
  ~GcmProtection() override { OPENSSL_cleanse(iv_.data(), iv_.size()); }

  size_t block_size() const override { return 16; }
  size_t tag_size() const override { return 16; }
  bool length_outside_alignment() const override { return true; }
  size_t length_bytes_needed() const override { return 4; }

  bool Seal(uint32_t, const PlainPacket& plain, uint8_t* tag) override {
    // The tag exists only once Run has finished the packet. The nonce moves on even after a
    // failure, because two packets under one GCM nonce and key would break both secrecy and
    // authentication.
    const bool ok = Run(plain) && EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    NextNonce();
    return ok;
  }

  uint32_t OpenLength(uint32_t, std::span<uint8_t> first) override { return LoadBigEndian32(first.data()); }

  bool Open(uint32_t, std::span<uint8_t> packet, const uint8_t* tag) override {
    uint8_t tag_copy[16];
    std::memcpy(tag_copy, tag, 16);
    // Presents the received packet as a PlainPacket whose payload is everything from offset 5,
    // already in its place. ForEach then finds no padding left over, and Run can serve both
    // directions.
    const ByteSpan in_place[1] = {packet.subspan(5)};
    // The expected tag must be set before Run, whose final step compares it.
    const bool ok = EVP_CIPHER_CTX_ctrl(cipher_.get(), EVP_CTRL_GCM_SET_TAG, 16, tag_copy) == 1 &&
                    Run(PlainPacket{packet, in_place});
    NextNonce();
    return ok;
  }

 private:
  // Processes one packet; when decrypting, the final step checks the tag.
  bool Run(const PlainPacket& plain) {
    int out = 0;
    // Null cipher and key keep those already loaded; only the nonce is replaced, which starts a
    // new GCM message.
    if (EVP_CipherInit_ex(cipher_.get(), nullptr, nullptr, nullptr, iv_.data(), encrypt_ ? 1 : 0) != 1) {
      return false;
    }
    // A null output buffer makes these four length bytes authenticated data that is not encrypted.
    if (EVP_CipherUpdate(cipher_.get(), nullptr, &out, plain.packet.data(), 4) != 1) return false;
    if (!Crypt(cipher_.get(), plain, 4, plain.packet.size())) return false;
    uint8_t final_block[16];
    // GCM writes no bytes here, but the call completes the tag or checks it. When decrypting, the
    // packet already holds plaintext by now, so the caller must discard it on false.
    return EVP_CipherFinal_ex(cipher_.get(), final_block, &out) == 1;
  }

  void NextNonce() {
    // Counts up bytes 4 to 11 as one big-endian number and leaves the first four alone. With the
    // last two bytes 00 FF, byte 11 wraps to 00 and the loop carries into byte 10, giving 01 00;
    // any byte that does not wrap ends it.
    for (size_t i = iv_.size(); i-- > 4;) {
      if (++iv_[i] != 0) break;
    }
  }

  CipherCtx cipher_;
  bool encrypt_;
  std::array<uint8_t, 12> iv_{};
};

// chacha20-poly1305@openssh.com: one ChaCha20 key encrypts the length, the other the rest and,
// at block 0, yields the Poly1305 key; the nonce is the sequence number.
class ChaChaPolyProtection final : public PacketProtection {
 public:
  ChaChaPolyProtection(CipherCtx main, CipherCtx header, MacCtx poly)
      : main_(std::move(main)), header_(std::move(header)), poly_(std::move(poly)) {}

  size_t block_size() const override { return 8; }
  size_t tag_size() const override { return 16; }
  bool length_outside_alignment() const override { return true; }
  size_t length_bytes_needed() const override { return 4; }

  bool Seal(uint32_t sequence, const PlainPacket& plain, uint8_t* tag) override {
    const std::span<uint8_t> packet = plain.packet;
    // Block 0 of the main key is kept for the Poly1305 key, so the data starts at block 1. Tag
    // comes last since it covers the encrypted packet, length included; it also moves main_ back
    // to block 0, so each use sets the nonce again.
    return SetNonce(header_.get(), sequence, 0) && Crypt(header_.get(), packet.data(), 4) &&
           SetNonce(main_.get(), sequence, 1) && Crypt(main_.get(), plain, 4, packet.size()) &&
           Tag(sequence, packet, tag);
  }

  uint32_t OpenLength(uint32_t sequence, std::span<uint8_t> first) override {
    // The MAC covers the encrypted length, so it is decrypted in a copy.
    uint8_t length[4];
    std::memcpy(length, first.data(), 4);
    // The return type has no room for an error, so a failure comes back as the largest possible
    // length.
    if (!SetNonce(header_.get(), sequence, 0) || !Crypt(header_.get(), length, 4)) return UINT32_MAX;
    return LoadBigEndian32(length);
  }

  bool Open(uint32_t sequence, std::span<uint8_t> packet, const uint8_t* tag) override {
    uint8_t expected[16];
    // Nothing is decrypted until the tag matches. The length is then decrypted again, because
    // OpenLength worked on a copy and left the packet as received.
    if (!Tag(sequence, packet, expected) || CRYPTO_memcmp(expected, tag, 16) != 0) return false;
    return SetNonce(header_.get(), sequence, 0) && Crypt(header_.get(), packet.data(), 4) &&
           SetNonce(main_.get(), sequence, 1) && Crypt(main_.get(), packet.data() + 4, packet.size() - 4);
  }

 private:
  // OpenSSL's 16-byte ChaCha20 IV is the block counter and the nonce as little-endian words,
  // which holds the original 64-bit counter and 64-bit nonce.
  static bool SetNonce(EVP_CIPHER_CTX* ctx, uint32_t sequence, uint8_t counter) {
    // The counter fills bytes 0 to 7 and the sequence number, as a 64-bit big-endian value, bytes
    // 8 to 15. For sequence 1 and counter 1, byte 0 and byte 15 are 01 and the rest are zero. The
    // -1 keeps the direction set at creation.
    uint8_t iv[16] = {};
    iv[0] = counter;
    StoreBigEndian32(iv + 12, sequence);
    return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) == 1;
  }

  bool Tag(uint32_t sequence, std::span<const uint8_t> packet, uint8_t* out) {
    // Encrypting 32 zero bytes yields the bare keystream of block 0, which is the one-time
    // Poly1305 key for this packet. It is wiped below whether or not the tag was computed.
    uint8_t key[32] = {};
    size_t written = 0;
    const bool ok = SetNonce(main_.get(), sequence, 0) && Crypt(main_.get(), key, sizeof key) &&
                    EVP_MAC_init(poly_.get(), key, sizeof key, nullptr) == 1 &&
                    EVP_MAC_update(poly_.get(), packet.data(), packet.size()) == 1 &&
                    EVP_MAC_final(poly_.get(), out, &written, 16) == 1 && written == 16;
    OPENSSL_cleanse(key, sizeof key);
    return ok;
  }

  CipherCtx main_;
  CipherCtx header_;
  MacCtx poly_;
};

// A null digest leaves the parameter list empty, as Poly1305 needs none, and a null key leaves the
// context to be keyed later. The context holds its own reference to the algorithm, so `mac` may go
// at the end.
MacCtx NewMac(const char* algorithm, const char* digest, const uint8_t* key, size_t key_size) {
  openssl::Mac mac(EVP_MAC_fetch(nullptr, algorithm, nullptr));
  if (!mac) return nullptr;
  MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return nullptr;
  OSSL_PARAM params[2] = {OSSL_PARAM_END, OSSL_PARAM_END};
  if (digest) params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0);
  if (EVP_MAC_init(ctx.get(), key, key_size, params) != 1) return nullptr;
  return ctx;
}

}  // namespace

std::span<const CipherSpec> SupportedCiphers() { return kCiphers; }
std::span<const MacSpec> SupportedMacs() { return kMacs; }

std::unique_ptr<PacketProtection> MakeNoProtection() { return std::make_unique<NoProtection>(); }

std::unique_ptr<PacketProtection> MakePacketProtection(const CipherSpec& cipher, const MacSpec* mac, bool encrypt,
                                                       const SecretBytes& key, const SecretBytes& iv,
                                                       const SecretBytes& mac_key) {
  // Longer key material is accepted and only its leading bytes are used; shorter material gives
  // null.
  if (key.size() < cipher.key_size || iv.size() < cipher.iv_size) return nullptr;
  switch (cipher.kind) {
    case CipherKind::kAesCtr: {
      // CTR mode alone does not notice changed bytes, so a missing MAC is refused rather than
      // ignored.
      if (!mac || mac_key.size() < mac->key_size) return nullptr;
      auto ctx = NewCipher(AesCipher(cipher.kind, cipher.key_size), key.data(), iv.data(), encrypt);
      auto hmac = NewMac("HMAC", mac->digest, mac_key.data(), mac->key_size);
      if (!ctx || !hmac) return nullptr;
      return std::make_unique<CtrProtection>(std::move(ctx), std::move(hmac), *mac);
    }
    case CipherKind::kAesGcm: {
      auto ctx = NewCipher(AesCipher(cipher.kind, cipher.key_size), key.data(), nullptr, encrypt);
      if (!ctx) return nullptr;
      return std::make_unique<GcmProtection>(std::move(ctx), iv, encrypt);
    }
    case CipherKind::kChaCha20Poly1305: {
      // Only fills the IV argument: SetNonce replaces it before either cipher handles a packet.
      const uint8_t zero_iv[16] = {};
      // The first 32 key bytes are for the packet body and the Poly1305 key, the next 32 for the
      // length. Both contexts are set to encrypt in either direction, since a stream cipher
      // decrypts with the same operation.
      auto main = NewCipher(EVP_chacha20(), key.data(), zero_iv, true);
      auto header = NewCipher(EVP_chacha20(), key.data() + 32, zero_iv, true);
      auto poly = NewMac("POLY1305", nullptr, nullptr, 0);  // keyed per packet
      if (!main || !header || !poly) return nullptr;
      return std::make_unique<ChaChaPolyProtection>(std::move(main), std::move(header), std::move(poly));
    }
  }
  return nullptr;
}

}  // namespace qb::ssh
