// WebSocket framing (RFC 6455 section 5): decoding the server's frames and encoding our masked
// ones, as the client side does; and, for a server (the benchmark's relay), decoding a client's
// masked frames and encoding unmasked ones. No I/O: the connection feeds received bytes in and
// writes what the encoder produced, which keeps this layer testable and fuzzable on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace qb::tunnel::ws {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInvalidData = 1007;
// A close frame without a status code reads as this code; it is never sent.
inline constexpr uint16_t kCloseNoStatus = 1005;

// Control frames carry at most this much payload.
inline constexpr size_t kMaxControlPayload = 125;
// The longest frame header: 2 bytes, a 64-bit length and the masking key.
inline constexpr size_t kMaxHeaderSize = 14;
// The longest control frame from the server, which is never masked.
inline constexpr size_t kMaxServerControlFrame = 2 + kMaxControlPayload;

// Whose frames a decoder reads: a server's are never masked, a client's always are.
enum class FrameSource { kServer, kClient };

// Why a connection ended: the peer's close frame, or what was wrong with its frames.
enum class FrameError {
  kClosedByPeer = 1,
  kMaskedFrame,
  kUnmaskedFrame,
  kReservedBits,
  kUnknownOpcode,
  kFragmentedControl,
  kControlTooLong,
  kContinuationWithoutStart,
  kDataInsideFragmentedMessage,
  kLengthTooLarge,
  kBadCloseCode,
  kBadCloseReason,
};

// The error that ends reading after a protocol error of the server: its text names the close
// frame we answered with, code and reason, as the connection's cause.
const boost::system::error_category& FrameErrorCategory();
inline boost::system::error_code MakeErrorCode(FrameError e) { return {static_cast<int>(e), FrameErrorCategory()}; }
// The error that ends reading after the server's close frame with status `code`.
boost::system::error_code ClosedByPeer(uint16_t code);
// The status code of the close frame that answers a protocol error: 1007 where the data
// itself is bad, 1002 otherwise.
uint16_t CloseCodeFor(FrameError e);
// The reason sent with that close frame (short, UTF-8).
std::string_view CloseReasonFor(FrameError e);

class FrameDecoder {
 public:
  enum class Kind { kNeedMore, kData, kControl, kError };
  struct Outcome {
    Kind kind = Kind::kNeedMore;
    // kData: the header's size (its payload follows, payload_left() bytes); kControl: the
    // whole frame's.
    size_t consumed = 0;
    // kNeedMore: bytes needed at the start of the input.
    size_t needed = 0;
    // kControl: the frame's opcode and payload: inside the input, or for a client's frame its
    // unmasked copy, held by the decoder until the next Decode.
    Opcode opcode = Opcode::kContinuation;
    std::span<const uint8_t> payload;
    FrameError error{};  // kError
  };

  explicit FrameDecoder(FrameSource source = FrameSource::kServer) : source_(source) {}

  // The next frame at the start of `in`, checked against the message in progress. Call only
  // when the last data frame's payload has been taken (payload_left() == 0). A data frame
  // yields its header only: the caller takes the payload with Consume, from wherever it
  // reads it. After kError the decoder must not be used again.
  Outcome Decode(std::span<const uint8_t> in);

  // Payload bytes of the current data frame not yet taken.
  uint64_t payload_left() const { return payload_left_; }
  // For a client's frame, unmasks in place `bytes`, the next payload bytes not yet taken; call
  // before taking them with Consume. A server's frames need nothing.
  void Unmask(std::span<uint8_t> bytes) const;
  void Consume(uint64_t n) { payload_left_ -= n; }
  // The message in progress (or the last one) is binary, otherwise text.
  bool binary() const { return binary_; }
  // The taken bytes end their message.
  bool message_done() const { return payload_left_ == 0 && !in_message_; }

 private:
  FrameSource source_;
  bool in_message_ = false;  // a data frame without FIN came; continuations must follow
  bool binary_ = false;
  uint64_t payload_left_ = 0;
  uint64_t frame_length_ = 0;  // of the current data frame
  std::array<uint8_t, 4> mask_key_{};
  std::array<uint8_t, kMaxControlPayload> control_payload_{};
};

// The status code of a close frame's payload, kCloseNoStatus when it has none.
uint16_t CloseCodeOf(std::span<const uint8_t> close_payload);

bool IsValidUtf8(std::span<const uint8_t> bytes);

// The size of the header of a frame with `payload_size` bytes, masked or not.
size_t FrameHeaderSize(uint64_t payload_size, bool masked);
// Writes a final frame's header to `out` (room for kMaxHeaderSize); masked with `mask_key`
// when it is given. Returns the header's size.
size_t WriteFrameHeader(Opcode opcode, uint64_t payload_size, const std::array<uint8_t, 4>* mask_key, uint8_t* out);

// out[i] = in[i] ^ key[(offset + i) % 4], several machine words at a time; `in` and `out` may be the
// same but must not otherwise overlap.
void MaskCopy(const uint8_t* in, uint8_t* out, size_t n, const std::array<uint8_t, 4>& key, size_t offset);

}  // namespace qb::tunnel::ws
