// The SSH packet codec on arbitrary input. The first byte picks the packet protection (none, or
// one cipher and MAC pair with fixed keys). The rest is decoded as received bytes, fed in pieces
// as a stream would deliver them; then it is sealed as a payload and must decode to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ssh/cipher.h"
#include "ssh/packet_codec.h"

namespace {

using qb::ssh::ByteSpan;
using qb::ssh::PacketDecoder;

struct Protection {
  const qb::ssh::CipherSpec* cipher = nullptr;
  const qb::ssh::MacSpec* mac = nullptr;
};

Protection Pick(uint8_t selector) {
  const auto ciphers = qb::ssh::SupportedCiphers();
  const auto macs = qb::ssh::SupportedMacs();
  const size_t choices = ciphers.size() * macs.size();
  if (selector % (choices + 1) == 0) return {};
  const size_t i = selector % (choices + 1) - 1;
  return {&ciphers[i / macs.size()], &macs[i % macs.size()]};
}

qb::ssh::SecretBytes Fixed(size_t n, uint8_t seed) {
  qb::ssh::SecretBytes out(n);
  for (size_t i = 0; i < n; ++i) out.data()[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

std::unique_ptr<qb::ssh::PacketProtection> Make(const Protection& p, bool encrypt) {
  if (!p.cipher) return qb::ssh::MakeNoProtection();
  return qb::ssh::MakePacketProtection(*p.cipher, p.mac, encrypt, Fixed(64, 1), Fixed(16, 2), Fixed(64, 3));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Protection protection = Pick(data[0]);
  const size_t piece = data[1] % 64 + 1;
  ByteSpan input(data + 2, size - 2);

  // Received bytes, arriving in pieces.
  {
    PacketDecoder decoder;
    decoder.SetProtection(Make(protection, false));
    std::vector<uint8_t> buffer;
    size_t fed = 0;
    bool failed = false;
    while (!failed && fed < input.size()) {
      const size_t n = std::min(piece, input.size() - fed);
      buffer.insert(buffer.end(), input.begin() + fed, input.begin() + fed + n);
      fed += n;
      for (;;) {
        PacketDecoder::Outcome o = decoder.Decode(buffer);
        if (o.kind == PacketDecoder::Kind::kError) {
          failed = true;
          break;
        }
        if (o.kind == PacketDecoder::Kind::kNeedMore) {
          if (o.needed > qb::ssh::kMaxWirePacket) std::abort();
          break;
        }
        if (o.payload.empty() || o.consumed > buffer.size()) std::abort();
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(o.consumed));
      }
    }
  }

  // Sealed and opened again: the same payload, in the same order.
  if (!input.empty() && input.size() <= 64 * 1024) {
    qb::ssh::PacketEncoder encoder;
    PacketDecoder decoder;
    encoder.SetProtection(Make(protection, true));
    decoder.SetProtection(Make(protection, false));
    qb::ssh::WireBuffer wire;
    const ByteSpan halves[2] = {input.first(input.size() / 2), input.subspan(input.size() / 2)};
    if (!encoder.Encode(halves, wire) || !encoder.Encode(std::span<const ByteSpan>(halves, 1), wire)) std::abort();
    std::span<uint8_t> rest(wire);
    PacketDecoder::Outcome first = decoder.Decode(rest);
    if (first.kind != PacketDecoder::Kind::kPacket || first.payload.size() != input.size() ||
        std::memcmp(first.payload.data(), input.data(), input.size()) != 0) {
      std::abort();
    }
    rest = rest.subspan(first.consumed);
    PacketDecoder::Outcome second = decoder.Decode(rest);
    if (input.size() / 2 > 0 && (second.kind != PacketDecoder::Kind::kPacket || second.consumed != rest.size() ||
                                 second.payload.size() != input.size() / 2)) {
      std::abort();
    }
  }
  return 0;
}
