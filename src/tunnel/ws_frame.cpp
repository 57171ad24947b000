#include "tunnel/ws_frame.h"

#include <cstring>
#include <string>

namespace qb::tunnel::ws {

namespace {

// ClosedByPeer's values: the status code above this base.
constexpr int kClosedByPeerBase = 0x10000;

// Categories live in a static and are never deleted through the base, which has no virtual
// destructor by Boost's design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class FrameErrorCategoryImpl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket"; }
  std::string message(int value) const override {
    if (value == kClosedByPeerBase + kCloseNoStatus) {
      return "websocket: the server closed the connection without a status code";
    }
    if (value >= kClosedByPeerBase) {
      return "websocket: the server closed the connection with " + std::to_string(value - kClosedByPeerBase);
    }
    const auto e = static_cast<FrameError>(value);
    if (e == FrameError::kClosedByPeer) return "websocket: the server closed the connection";
    return "websocket: closed with " + std::to_string(CloseCodeFor(e)) + " (" + std::string(CloseReasonFor(e)) + ")";
  }
};
#pragma GCC diagnostic pop

bool IsValidCloseCode(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

uint64_t ReadBigEndian(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

const boost::system::error_category& FrameErrorCategory() {
  static const FrameErrorCategoryImpl category;
  return category;
}

boost::system::error_code ClosedByPeer(uint16_t code) { return {kClosedByPeerBase + code, FrameErrorCategory()}; }

std::string_view CloseReasonFor(FrameError e) {
  switch (e) {
    case FrameError::kClosedByPeer: return "";
    case FrameError::kMaskedFrame: return "masked frame from the server";
    case FrameError::kUnmaskedFrame: return "unmasked frame from the client";
    case FrameError::kReservedBits: return "frame with reserved bits set";
    case FrameError::kUnknownOpcode: return "frame with an unknown opcode";
    case FrameError::kFragmentedControl: return "fragmented control frame";
    case FrameError::kControlTooLong: return "control frame longer than 125 bytes";
    case FrameError::kContinuationWithoutStart: return "continuation frame without a message to continue";
    case FrameError::kDataInsideFragmentedMessage: return "new message inside a fragmented message";
    case FrameError::kLengthTooLarge: return "frame length out of range";
    case FrameError::kBadCloseCode: return "invalid close status code";
    case FrameError::kBadCloseReason: return "close reason is not valid UTF-8";
  }
  return "unknown error";
}

uint16_t CloseCodeFor(FrameError e) {
  return e == FrameError::kBadCloseReason ? kCloseInvalidData : kCloseProtocolError;
}

FrameDecoder::Outcome FrameDecoder::Decode(std::span<const uint8_t> in) {
  const auto fail = [](FrameError e) {
    Outcome o;
    o.kind = Kind::kError;
    o.error = e;
    return o;
  };
  const auto need = [](size_t n) {
    Outcome o;
    o.needed = n;
    return o;
  };
  if (in.size() < 2) return need(2);
  const bool fin = (in[0] & 0x80) != 0;
  if ((in[0] & 0x70) != 0) return fail(FrameError::kReservedBits);
  const auto opcode = static_cast<Opcode>(in[0] & 0x0f);
  switch (opcode) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong: break;
    default: return fail(FrameError::kUnknownOpcode);
  }
  const bool masked = (in[1] & 0x80) != 0;
  if (masked && source_ == FrameSource::kServer) return fail(FrameError::kMaskedFrame);
  if (!masked && source_ == FrameSource::kClient) return fail(FrameError::kUnmaskedFrame);
  const uint8_t short_length = in[1] & 0x7f;
  const bool control = (in[0] & 0x08) != 0;
  if (control && !fin) return fail(FrameError::kFragmentedControl);
  if (control && short_length > kMaxControlPayload) return fail(FrameError::kControlTooLong);
  const size_t length_bytes = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
  const size_t header = 2 + length_bytes + (masked ? 4 : 0);
  if (in.size() < header) return need(header);
  const uint64_t length = length_bytes == 0 ? short_length : ReadBigEndian(in.data() + 2, length_bytes);
  if ((length >> 63) != 0) return fail(FrameError::kLengthTooLarge);
  if (masked) std::memcpy(mask_key_.data(), in.data() + 2 + length_bytes, mask_key_.size());

  if (control) {
    if (in.size() < header + length) return need(header + length);
    Outcome o;
    o.kind = Kind::kControl;
    o.consumed = header + length;
    o.opcode = opcode;
    o.payload = in.subspan(header, length);
    if (masked) {
      MaskCopy(o.payload.data(), control_payload_.data(), o.payload.size(), mask_key_, 0);
      o.payload = std::span<const uint8_t>(control_payload_.data(), o.payload.size());
    }
    if (opcode == Opcode::kClose) {
      if (length == 1) return fail(FrameError::kBadCloseCode);
      if (length >= 2 && !IsValidCloseCode(CloseCodeOf(o.payload))) return fail(FrameError::kBadCloseCode);
      if (length > 2 && !IsValidUtf8(o.payload.subspan(2))) return fail(FrameError::kBadCloseReason);
    }
    return o;
  }

  if (opcode == Opcode::kContinuation) {
    if (!in_message_) return fail(FrameError::kContinuationWithoutStart);
  } else {
    if (in_message_) return fail(FrameError::kDataInsideFragmentedMessage);
    binary_ = opcode == Opcode::kBinary;
  }
  in_message_ = !fin;
  payload_left_ = length;
  frame_length_ = length;
  Outcome o;
  o.kind = Kind::kData;
  o.consumed = header;
  return o;
}

void FrameDecoder::Unmask(std::span<uint8_t> bytes) const {
  if (source_ == FrameSource::kServer) return;
  MaskCopy(bytes.data(), bytes.data(), bytes.size(), mask_key_, static_cast<size_t>(frame_length_ - payload_left_));
}

uint16_t CloseCodeOf(std::span<const uint8_t> close_payload) {
  if (close_payload.size() < 2) return kCloseNoStatus;
  return static_cast<uint16_t>(close_payload[0] << 8 | close_payload[1]);
}

bool IsValidUtf8(std::span<const uint8_t> bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const uint8_t c = bytes[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      extra = 1, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const uint8_t cc = bytes[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

size_t FrameHeaderSize(uint64_t payload_size, bool masked) {
  const size_t length_bytes = payload_size < 126 ? 0 : payload_size <= 0xffff ? 2 : 8;
  return 2 + length_bytes + (masked ? 4 : 0);
}

size_t WriteFrameHeader(Opcode opcode, uint64_t payload_size, const std::array<uint8_t, 4>* mask_key, uint8_t* out) {
  size_t n = 0;
  out[n++] = static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode));
  const uint8_t mask_bit = mask_key ? 0x80 : 0;
  if (payload_size < 126) {
    out[n++] = static_cast<uint8_t>(mask_bit | payload_size);
  } else {
    const size_t length_bytes = payload_size <= 0xffff ? 2 : 8;
    out[n++] = static_cast<uint8_t>(mask_bit | (length_bytes == 2 ? 126 : 127));
    for (size_t i = length_bytes; i-- > 0;) out[n++] = static_cast<uint8_t>(payload_size >> (8 * i));
  }
  if (mask_key) {
    std::memcpy(out + n, mask_key->data(), 4);
    n += 4;
  }
  return n;
}

void MaskCopy(const uint8_t* in, uint8_t* out, size_t n, const std::array<uint8_t, 4>& key, size_t offset) {
  // The key repeated over a word, starting where `offset` leaves it; built byte-wise so that
  // the word means the same on any byte order.
  std::array<uint8_t, 8> rotated;
  for (size_t j = 0; j < rotated.size(); ++j) rotated[j] = key[(offset + j) % 4];
  uint64_t word_key;
  std::memcpy(&word_key, rotated.data(), sizeof word_key);
  size_t i = 0;
  // Four words a step, in separate variables: so written, the compiler turns the step into two
  // 16-byte vector operations without a round trip through the stack.
  for (; i + 32 <= n; i += 32) {
    uint64_t w0, w1, w2, w3;
    std::memcpy(&w0, in + i, 8);
    std::memcpy(&w1, in + i + 8, 8);
    std::memcpy(&w2, in + i + 16, 8);
    std::memcpy(&w3, in + i + 24, 8);
    w0 ^= word_key;
    w1 ^= word_key;
    w2 ^= word_key;
    w3 ^= word_key;
    std::memcpy(out + i, &w0, 8);
    std::memcpy(out + i + 8, &w1, 8);
    std::memcpy(out + i + 16, &w2, 8);
    std::memcpy(out + i + 24, &w3, 8);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, in + i, sizeof word);
    word ^= word_key;
    std::memcpy(out + i, &word, sizeof word);
  }
  for (; i < n; ++i) out[i] = in[i] ^ key[(offset + i) % 4];
}

}  // namespace qb::tunnel::ws
