#include "ssh/packet_codec.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "ssh/messages.h"

namespace qb::ssh {

PacketEncoder::~PacketEncoder() { OPENSSL_cleanse(random_.data(), random_.size()); }

bool PacketEncoder::TakeRandom(uint8_t* out, size_t n) {
  if (random_.size() - random_used_ < n) {
    if (RAND_bytes(random_.data(), static_cast<int>(random_.size())) != 1) return false;
    random_used_ = 0;
  }
  std::memcpy(out, random_.data() + random_used_, n);
  random_used_ += n;
  return true;
}

bool PacketEncoder::Encode(std::span<const ByteSpan> payload, WireBuffer& out) {
  size_t payload_size = 0;
  for (const auto& piece : payload) payload_size += piece.size();
  const size_t block = protection_->block_size();
  const size_t aligned = (protection_->length_outside_alignment() ? 0 : 4) + 1 + payload_size;
  size_t padding = block - aligned % block;
  if (padding < 4) padding += block;
  const size_t packet_length = 1 + payload_size + padding;
  const size_t tag = protection_->tag_size();

  const size_t start = out.size();
  out.resize(start + 4 + packet_length + tag);
  uint8_t* p = out.data() + start;
  StoreBigEndian32(p, static_cast<uint32_t>(packet_length));
  p[4] = static_cast<uint8_t>(padding);
  if (!TakeRandom(p + 5 + payload_size, padding)) return false;
  // The payload goes from its pieces straight into the sealed packet.
  const PlainPacket plain{{p, 4 + packet_length}, payload};
  const bool sealed = protection_->Seal(sequence_, plain, p + 4 + packet_length);
  ++sequence_;
  return sealed;
}

PacketDecoder::Outcome PacketDecoder::Decode(std::span<uint8_t> buffered) {
  Outcome o;
  auto fail = [&o](const char* error, uint32_t reason = disconnect::kProtocolError) {
    o.kind = Kind::kError;
    o.error = error;
    o.reason = reason;
    return o;
  };
  if (!have_length_) {
    const size_t first = protection_->length_bytes_needed();
    if (buffered.size() < first) {
      o.needed = first;
      return o;
    }
    length_ = protection_->OpenLength(sequence_, buffered.first(first));
    have_length_ = true;
    const size_t block = protection_->block_size();
    const size_t aligned = protection_->length_outside_alignment() ? length_ : size_t{length_} + 4;
    // Checked before anything else is read, so a bad length never makes us wait for bytes.
    if (length_ > kMaxPacketLength || length_ < 5 || aligned % block != 0 || aligned < first) {
      return fail("bad packet length");
    }
  }
  const size_t tag = protection_->tag_size();
  const size_t total = 4 + size_t{length_} + tag;
  if (buffered.size() < total) {
    o.needed = total;
    return o;
  }
  const std::span<uint8_t> packet = buffered.first(4 + size_t{length_});
  if (!protection_->Open(sequence_, packet, buffered.data() + packet.size())) {
    return fail("message authentication failed", disconnect::kMacError);
  }
  have_length_ = false;
  ++sequence_;
  const size_t padding = packet[4];
  if (padding < 4 || padding + 1 >= length_) return fail("bad padding");
  o.kind = Kind::kPacket;
  o.payload = ByteSpan(packet.data() + 5, length_ - padding - 1);
  o.consumed = total;
  return o;
}

}  // namespace qb::ssh
