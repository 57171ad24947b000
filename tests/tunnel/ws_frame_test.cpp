#include "tunnel/ws_frame.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace qb::tunnel::ws {
namespace {

// Lengths on both sides of the word and the multi-word steps, at every key offset, against the
// byte-by-byte definition (RFC 6455 section 5.3).
TEST(MaskCopyTest, MatchesTheBytewiseDefinition) {
  const std::array<uint8_t, 4> key = {0x9a, 0x01, 0xf0, 0x5c};
  std::vector<uint8_t> in(100);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t n = 0; n <= in.size(); ++n) {
    for (size_t offset = 0; offset < 8; ++offset) {
      std::vector<uint8_t> expected(n), out(n);
      for (size_t i = 0; i < n; ++i) expected[i] = in[i] ^ key[(offset + i) % 4];
      MaskCopy(in.data(), out.data(), n, key, offset);
      ASSERT_EQ(out, expected) << "length " << n << ", offset " << offset;
    }
  }
}

// A client's frame as RFC 6455 section 5.3 defines it, masked byte by byte.
std::vector<uint8_t> ClientFrame(uint8_t first_byte, const std::vector<uint8_t>& payload,
                                 const std::array<uint8_t, 4>& key) {
  std::vector<uint8_t> frame = {first_byte};
  if (payload.size() < 126) {
    frame.push_back(static_cast<uint8_t>(0x80 | payload.size()));
  } else {
    frame.insert(frame.end(),
                 {0x80 | 126, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())});
  }
  frame.insert(frame.end(), key.begin(), key.end());
  for (size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ key[i % 4]);
  return frame;
}

// A data frame's payload as a server takes it: in pieces of `piece` bytes, each unmasked first.
std::vector<uint8_t> TakePayload(FrameDecoder& decoder, std::vector<uint8_t> rest, size_t piece) {
  std::vector<uint8_t> taken;
  for (size_t at = 0; decoder.payload_left() > 0;) {
    const size_t n = std::min<size_t>({piece, rest.size() - at, static_cast<size_t>(decoder.payload_left())});
    decoder.Unmask(std::span<uint8_t>(rest.data() + at, n));
    decoder.Consume(n);
    taken.insert(taken.end(), rest.begin() + at, rest.begin() + at + n);
    at += n;
  }
  return taken;
}

// A server reads a client's frames: RFC 6455 section 5.7's masked "Hello" and masked pong, a
// 300-byte message taken in pieces that cross the key's word, and close frames checked after
// unmasking; a client's unmasked frame and a server's masked one are refused.
TEST(FrameDecoderTest, ReadsAClientsMaskedFramesAndRefusesUnmaskedOnes) {
  const std::vector<uint8_t> hello = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  const std::vector<uint8_t> hello_text = {'H', 'e', 'l', 'l', 'o'};
  {
    FrameDecoder decoder(FrameSource::kClient);
    const FrameDecoder::Outcome o = decoder.Decode(hello);
    ASSERT_EQ(o.kind, FrameDecoder::Kind::kData);
    EXPECT_EQ(o.consumed, 6u);
    EXPECT_EQ(TakePayload(decoder, std::vector<uint8_t>(hello.begin() + 6, hello.end()), 2), hello_text);
    EXPECT_FALSE(decoder.binary());
    EXPECT_TRUE(decoder.message_done());
  }
  {
    FrameDecoder decoder(FrameSource::kClient);
    std::vector<uint8_t> pong = hello;
    pong[0] = 0x8a;
    EXPECT_EQ(decoder.Decode(std::span<const uint8_t>(pong.data(), 8)).needed, pong.size());
    const FrameDecoder::Outcome o = decoder.Decode(pong);
    ASSERT_EQ(o.kind, FrameDecoder::Kind::kControl);
    EXPECT_EQ(o.opcode, Opcode::kPong);
    EXPECT_EQ(std::vector<uint8_t>(o.payload.begin(), o.payload.end()), hello_text);
  }
  {
    std::vector<uint8_t> payload(300);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    const std::vector<uint8_t> frame = ClientFrame(0x82, payload, {0x01, 0x80, 0xfe, 0x42});
    FrameDecoder decoder(FrameSource::kClient);
    EXPECT_EQ(decoder.Decode(std::span<const uint8_t>(frame.data(), 5)).needed, 8u);
    const FrameDecoder::Outcome o = decoder.Decode(frame);
    ASSERT_EQ(o.kind, FrameDecoder::Kind::kData);
    EXPECT_EQ(o.consumed, 8u);
    EXPECT_EQ(TakePayload(decoder, std::vector<uint8_t>(frame.begin() + 8, frame.end()), 7), payload);
    EXPECT_TRUE(decoder.binary());
  }
  struct CloseCase {
    std::vector<uint8_t> payload;
    FrameDecoder::Kind kind;
  };
  for (const CloseCase& c : {CloseCase{{0x03, 0xe8, 'b', 'y', 'e'}, FrameDecoder::Kind::kControl},
                             CloseCase{{0x03, 0xe7}, FrameDecoder::Kind::kError},
                             CloseCase{{0x03, 0xe8, 0xff}, FrameDecoder::Kind::kError}}) {
    FrameDecoder decoder(FrameSource::kClient);
    const FrameDecoder::Outcome o = decoder.Decode(ClientFrame(0x88, c.payload, {0x37, 0xfa, 0x21, 0x3d}));
    ASSERT_EQ(o.kind, c.kind);
    if (o.kind == FrameDecoder::Kind::kControl) {
      EXPECT_EQ(CloseCodeOf(o.payload), kCloseNormal);
    }
  }

  const std::vector<uint8_t> unmasked_hello = {0x81, 0x05, 'H', 'e', 'l', 'l', 'o'};
  FrameDecoder from_client(FrameSource::kClient);
  const FrameDecoder::Outcome refused = from_client.Decode(unmasked_hello);
  ASSERT_EQ(refused.kind, FrameDecoder::Kind::kError);
  EXPECT_EQ(refused.error, FrameError::kUnmaskedFrame);
  EXPECT_EQ(CloseCodeFor(refused.error), kCloseProtocolError);
  FrameDecoder from_server;
  EXPECT_EQ(from_server.Decode(unmasked_hello).kind, FrameDecoder::Kind::kData);
  EXPECT_EQ(FrameDecoder().Decode(hello).error, FrameError::kMaskedFrame);
}

}  // namespace
}  // namespace qb::tunnel::ws
