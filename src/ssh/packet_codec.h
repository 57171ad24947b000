// The binary packet protocol (RFC 4253 section 6): framing, padding, sequence numbers and the
// packet protection of each direction. No I/O: the transport feeds bytes in and takes bytes out,
// which keeps this layer testable and fuzzable on its own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "ssh/cipher.h"
#include "ssh/wire.h"

namespace qb::ssh {

// The largest packet_length accepted; RFC 4253 asks for at least 35000.
inline constexpr uint32_t kMaxPacketLength = 256 * 1024;
// Room for one whole packet on the wire: length field, packet, largest tag.
inline constexpr size_t kMaxWirePacket = 4 + kMaxPacketLength + 64;

// Leaves new elements uninitialised on resize: every byte of an encoded packet is written
// anyway, and zeroing each packet first would cost as much as copying it.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Outgoing wire bytes.
using WireBuffer = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

class PacketEncoder {
 public:
  PacketEncoder() : protection_(MakeNoProtection()) {}
  ~PacketEncoder();
  PacketEncoder(const PacketEncoder&) = delete;
  PacketEncoder& operator=(const PacketEncoder&) = delete;

  void SetProtection(std::unique_ptr<PacketProtection> protection) { protection_ = std::move(protection); }
  // Appends one packet holding the concatenated `payload` pieces to `out`; false when sealing
  // failed.
  bool Encode(std::span<const ByteSpan> payload, WireBuffer& out);

  void ResetSequence() { sequence_ = 0; }

 private:
  // Random padding, drawn from OpenSSL in batches: one call per packet costs more than sealing
  // the padding does.
  bool TakeRandom(uint8_t* out, size_t n);

  std::unique_ptr<PacketProtection> protection_;
  uint32_t sequence_ = 0;
  std::array<uint8_t, 4096> random_{};
  size_t random_used_ = random_.size();
};

class PacketDecoder {
 public:
  enum class Kind { kNeedMore, kPacket, kError };
  struct Outcome {
    Kind kind = Kind::kNeedMore;
    // kPacket: the payload, inside the buffer given to Decode, and the bytes it took.
    ByteSpan payload;
    size_t consumed = 0;
    // kNeedMore: how many buffered bytes the next step needs in total.
    size_t needed = 0;
    // kError: what was wrong, and the disconnect reason for it.
    const char* error = nullptr;
    uint32_t reason = 0;
  };

  PacketDecoder() : protection_(MakeNoProtection()) {}

  // Takes the next packet from the start of `buffered`, decrypting in place. After kNeedMore the
  // same bytes (and more) are given again; after an error the decoder must not be used again.
  Outcome Decode(std::span<uint8_t> buffered);

  // Takes effect for the next packet.
  void SetProtection(std::unique_ptr<PacketProtection> protection) { protection_ = std::move(protection); }
  // The sequence number of the packet Decode returned last.
  uint32_t last_sequence() const { return sequence_ - 1; }
  void ResetSequence() { sequence_ = 0; }

 private:
  std::unique_ptr<PacketProtection> protection_;
  uint32_t sequence_ = 0;
  // Set once the length of the packet in progress has been read.
  bool have_length_ = false;
  uint32_t length_ = 0;
};

}  // namespace qb::ssh
