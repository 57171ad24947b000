#include "tunnel/ws_frame.h"

#include <array>
#include <cstdint>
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

}  // namespace
}  // namespace qb::tunnel::ws
