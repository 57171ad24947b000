// The WebSocket frame decoder on arbitrary bytes, as a server's and as a client's (masked), fed
// in pieces as a socket would deliver them and taken the way a connection takes them (payload
// bit by bit, unmasked in place for a client's frames; control frames whole). Then the input is
// framed by the encoder, masked and unmasked, and must decode to itself.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tunnel/ws_frame.h"

namespace ws = qb::tunnel::ws;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void DecodeInPieces(const uint8_t* input, size_t size, size_t piece, ws::FrameSource source) {
  // A client's payload is unmasked where it lies, as a server does.
  std::vector<uint8_t> bytes(input, input + size);
  uint8_t* data = bytes.data();
  const bool masked = source == ws::FrameSource::kClient;
  ws::FrameDecoder decoder(source);
  size_t begin = 0;  // decoded up to here
  size_t end = 0;    // received up to here
  const auto receive = [&] { end = std::min(size, end + piece); };
  for (;;) {
    if (decoder.payload_left() > 0) {
      if (begin == end) {
        if (end == size) return;
        receive();
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>({end - begin, decoder.payload_left(), piece}));
      decoder.Unmask(std::span<uint8_t>(data + begin, n));
      begin += n;
      decoder.Consume(n);
      continue;
    }
    const ws::FrameDecoder::Outcome o = decoder.Decode(std::span<const uint8_t>(data + begin, end - begin));
    switch (o.kind) {
      case ws::FrameDecoder::Kind::kError:
        Check(ws::CloseCodeFor(o.error) == ws::kCloseProtocolError ||
              ws::CloseCodeFor(o.error) == ws::kCloseInvalidData);
        return;
      case ws::FrameDecoder::Kind::kNeedMore:
        Check(o.needed > end - begin && o.needed <= ws::kMaxServerControlFrame + 8 + (masked ? 4 : 0));
        if (end == size) return;
        receive();
        break;
      case ws::FrameDecoder::Kind::kData:
        Check(o.consumed >= (masked ? 6 : 2) && o.consumed <= (masked ? 14 : 10) && o.consumed <= end - begin);
        begin += o.consumed;
        break;
      case ws::FrameDecoder::Kind::kControl:
        Check(o.payload.size() <= ws::kMaxControlPayload && o.consumed <= end - begin);
        Check(o.opcode == ws::Opcode::kPing || o.opcode == ws::Opcode::kPong || o.opcode == ws::Opcode::kClose);
        if (o.opcode == ws::Opcode::kClose && o.payload.size() > 2) {
          Check(ws::IsValidUtf8(o.payload.subspan(2)));
        }
        begin += o.consumed;
        break;
    }
  }
}

void RoundTrip(const uint8_t* data, size_t size, const std::array<uint8_t, 4>& key) {
  // Masked as the client sends it: unmasking gives the payload back.
  std::vector<uint8_t> wire(ws::kMaxHeaderSize + size);
  const size_t header = ws::WriteFrameHeader(ws::Opcode::kBinary, size, &key, wire.data());
  Check(header == ws::FrameHeaderSize(size, true));
  ws::MaskCopy(data, wire.data() + header, size, key, 0);
  std::vector<uint8_t> back(size);
  const size_t split = size / 3;
  ws::MaskCopy(wire.data() + header, back.data(), split, key, 0);
  ws::MaskCopy(wire.data() + header + split, back.data() + split, size - split, key, split);
  Check(size == 0 || std::memcmp(back.data(), data, size) == 0);

  // Unmasked as a server sends it: one data frame with the whole payload, then a ping.
  std::vector<uint8_t> plain(ws::kMaxHeaderSize + size + 2);
  size_t used = ws::WriteFrameHeader(ws::Opcode::kText, size, nullptr, plain.data());
  std::memcpy(plain.data() + used, data, size);
  used += size;
  used += ws::WriteFrameHeader(ws::Opcode::kPing, 0, nullptr, plain.data() + used);
  ws::FrameDecoder decoder;
  const ws::FrameDecoder::Outcome frame = decoder.Decode(std::span<const uint8_t>(plain.data(), used));
  Check(frame.kind == ws::FrameDecoder::Kind::kData && decoder.payload_left() == size && !decoder.binary());
  decoder.Consume(size);
  Check(decoder.message_done());
  const ws::FrameDecoder::Outcome ping =
      decoder.Decode(std::span<const uint8_t>(plain.data() + frame.consumed + size, used - frame.consumed - size));
  Check(ping.kind == ws::FrameDecoder::Kind::kControl && ping.opcode == ws::Opcode::kPing);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const size_t piece = data[0] % 64 + 1;
  const std::array<uint8_t, 4> key{data[1], data[2], data[3], data[4]};
  DecodeInPieces(data + 5, size - 5, piece, ws::FrameSource::kServer);
  DecodeInPieces(data + 5, size - 5, piece, ws::FrameSource::kClient);
  if (size - 5 <= 64 * 1024) RoundTrip(data + 5, size - 5, key);
  return 0;
}
