#include "tunnel/ws_client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/no_throw.h"
#include "tunnel/ws_frame.h"

namespace qb::tunnel {

namespace {

using asio::ip::tcp;
// Room for many small frames, or the header after a large frame's payload, per socket read.
constexpr size_t kReadBufferBytes = 16 * 1024;
// A larger message is masked and written in pieces of this size.
constexpr size_t kWriteChunkBytes = 256 * 1024;
// How long a close frame may take before the socket is closed without it.
constexpr auto kCloseFrameLimit = std::chrono::seconds(1);

// The socket's own operations for plain WebSocket, and the TLS stream's coroutines for TLS, which
// spare the data path its completion-token adapters. Both results unpack as [error, bytes].
auto ReadSomeFrom(PlainSocket& socket, std::span<const asio::mutable_buffer> targets) {
  return socket.async_read_some(targets, kNoThrow);
}
template <class Next>
auto ReadSomeFrom(net::TlsClientStream<Next>& stream, std::span<const asio::mutable_buffer> targets) {
  return stream.ReadSome(targets);
}

auto WriteTo(PlainSocket& socket, asio::const_buffer data) { return asio::async_write(socket, data, kNoThrow); }
template <class Next>
auto WriteTo(net::TlsClientStream<Next>& stream, asio::const_buffer data) {
  return stream.Write(data);
}

// Bytes that need no zeroing: every byte is written before it is read.
class RawBuffer {
 public:
  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }
  // At least `n` bytes; the contents are lost when the buffer grows.
  void EnsureSize(size_t n) {
    if (size_ >= n) return;
    data_ = std::make_unique_for_overwrite<uint8_t[]>(n);
    size_ = n;
  }
  void Release() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

template <class Stream>
class Client final : public WebSocketConnection {
 public:
  using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                           typename Stream::executor_type>;

  Client(Stream stream, std::shared_ptr<asio::ssl::context> tls, std::span<const uint8_t> already_read)
      : tls_(std::move(tls)),
        stream_(std::move(stream)),
        write_wake_(stream_.get_executor()),
        close_guard_(stream_.get_executor()) {
    if (!already_read.empty()) {
      AllocateReadBuffer(already_read.size());
      std::memcpy(in_.data(), already_read.data(), already_read.size());
      in_end_ = already_read.size();
    }
  }

  ~Client() override { Close(); }

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  asio::awaitable<ReadResult> ReadSome(asio::mutable_buffer buffer) override {
    auto* dst = static_cast<uint8_t*>(buffer.data());
    for (;;) {
      // The cause first: a failed connection is closed soon after.
      if (read_error_) co_return ReadResult{read_error_};
      if (closed_) co_return ReadResult{asio::error::operation_aborted};
      if (buffer.size() == 0) co_return ReadResult{{}, 0, decoder_.binary(), decoder_.message_done()};

      if (decoder_.payload_left() > 0) {
        const size_t buffered = in_end_ - in_begin_;
        if (buffered > 0) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>({buffered, decoder_.payload_left(), buffer.size()}));
          std::memcpy(dst, in_.data() + in_begin_, n);
          in_begin_ += n;
          co_return Took(n);
        }
        // Nothing buffered: the payload goes straight to the caller, and whatever follows it
        // (the next frame's header, usually) into our buffer, in one read.
        AllocateReadBuffer(0);
        in_begin_ = in_end_ = 0;
        const size_t direct = static_cast<size_t>(std::min<uint64_t>(buffer.size(), decoder_.payload_left()));
        const std::array<asio::mutable_buffer, 2> targets{asio::mutable_buffer(dst, direct),
                                                          asio::mutable_buffer(in_.data(), in_.size())};
        reading_ = true;
        auto [ec, n] = co_await ReadSomeFrom(stream_, targets);
        reading_ = false;
        if (ec || closed_) co_return ReadFailed(ec);
        const size_t to_caller = std::min(n, direct);
        in_end_ = n - to_caller;
        co_return Took(to_caller);
      }

      const ws::FrameDecoder::Outcome o =
          decoder_.Decode(std::span<const uint8_t>(in_.data() + in_begin_, in_end_ - in_begin_));
      switch (o.kind) {
        case ws::FrameDecoder::Kind::kData:
          in_begin_ += o.consumed;
          // An empty final frame ends its message with no bytes; an empty fragment adds nothing.
          if (decoder_.payload_left() == 0 && decoder_.message_done()) {
            co_return ReadResult{{}, 0, decoder_.binary(), true};
          }
          continue;
        case ws::FrameDecoder::Kind::kControl: {
          const ws::Opcode opcode = o.opcode;
          std::array<uint8_t, ws::kMaxControlPayload> payload;
          const size_t payload_size = o.payload.size();
          std::memcpy(payload.data(), o.payload.data(), payload_size);
          in_begin_ += o.consumed;
          if (opcode == ws::Opcode::kPing) {
            co_await SendControl(ws::Opcode::kPong, std::span<const uint8_t>(payload.data(), payload_size));
          } else if (opcode == ws::Opcode::kClose) {
            const uint16_t code = ws::CloseCodeOf(std::span<const uint8_t>(payload.data(), payload_size));
            co_await EndConnection(ws::ClosedByPeer(code), code, "");
          }
          continue;
        }
        case ws::FrameDecoder::Kind::kError:
          co_await EndConnection(ws::MakeErrorCode(o.error), ws::CloseCodeFor(o.error), ws::CloseReasonFor(o.error));
          continue;
        case ws::FrameDecoder::Kind::kNeedMore: break;
      }
      // Part of a header or of a control frame: read more behind it.
      AllocateReadBuffer(0);
      if (in_begin_ > 0) {
        std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
      }
      reading_ = true;
      const asio::mutable_buffer room(in_.data() + in_end_, in_.size() - in_end_);
      auto [ec, n] = co_await ReadSomeFrom(stream_, std::span<const asio::mutable_buffer>(&room, 1));
      reading_ = false;
      if (ec || closed_) co_return ReadFailed(ec);
      in_end_ += n;
    }
  }

  asio::awaitable<error_code> WriteBinary(asio::const_buffer payload) override {
    if (!co_await AcquireWriter()) co_return read_error_ ? read_error_ : asio::error::operation_aborted;
    const auto* data = static_cast<const uint8_t*>(payload.data());
    const size_t size = payload.size();
    const std::array<uint8_t, 4> key = NextMaskKey();

    // Control frames that wait for the writer go first, whole; then the header and as much of
    // the masked payload as one chunk holds, so that a message usually costs one socket write.
    const size_t header = ws::FrameHeaderSize(size, true);
    out_.EnsureSize(pending_control_.size() + header + std::min(size, kWriteChunkBytes));
    size_t used = pending_control_.size();
    if (used > 0) std::memcpy(out_.data(), pending_control_.data(), used);
    pending_control_.clear();
    pending_pong_bytes_ = 0;
    used += ws::WriteFrameHeader(ws::Opcode::kBinary, size, &key, out_.data() + used);
    size_t masked = 0;
    error_code ec;
    for (;;) {
      const size_t n = std::min(size - masked, out_.size() - used);
      ws::MaskCopy(data + masked, out_.data() + used, n, key, masked);
      masked += n;
      used += n;
      auto [write_error, written] = co_await WriteTo(stream_, asio::buffer(out_.data(), used));
      ec = write_error;
      if (ec || masked == size) break;
      used = 0;
    }
    if (!ec) ec = co_await FlushControl();
    ReleaseWriter();
    co_return ec;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    auto& socket = stream_.lowest_layer();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    close_guard_.cancel();
    write_wake_.cancel();
    ReleaseBuffersWhenIdle();
  }

 private:
  ReadResult Took(size_t n) {
    decoder_.Consume(n);
    return ReadResult{{}, n, decoder_.binary(), decoder_.message_done()};
  }

  ReadResult ReadFailed(error_code ec) {
    if (closed_) {
      ReleaseBuffersWhenIdle();
      return ReadResult{read_error_ ? read_error_ : asio::error::operation_aborted};
    }
    return ReadResult{ec};
  }

  void AllocateReadBuffer(size_t at_least) { in_.EnsureSize(std::max(at_least, kReadBufferBytes)); }

  void ReleaseBuffersWhenIdle() {
    if (!reading_) {
      in_.Release();
      in_begin_ = in_end_ = 0;
    }
    if (!writing_) {
      out_.Release();
      std::vector<uint8_t>().swap(pending_control_);
      pending_pong_bytes_ = 0;
    }
  }

  std::array<uint8_t, 4> NextMaskKey() {
    // Drawn from OpenSSL in batches: one call per frame would cost more than the masking.
    if (mask_used_ + 4 > mask_pool_.size()) {
      if (RAND_bytes(mask_pool_.data(), static_cast<int>(mask_pool_.size())) != 1) std::abort();
      mask_used_ = 0;
    }
    std::array<uint8_t, 4> key;
    std::memcpy(key.data(), mask_pool_.data() + mask_used_, 4);
    mask_used_ += 4;
    return key;
  }

  // Waits until no other frame is being written: frames never interleave on the wire. False
  // once the connection is closed or our close frame has gone out.
  asio::awaitable<bool> AcquireWriter() {
    while (writing_ && !closed_) {
      write_wake_.expires_at(Timer::time_point::max());
      co_await write_wake_.async_wait(kNoThrow);
    }
    if (closed_ || close_sent_) co_return false;
    writing_ = true;
    co_return true;
  }

  void ReleaseWriter() {
    writing_ = false;
    write_wake_.cancel();
    if (closed_) {
      ReleaseBuffersWhenIdle();
    } else if (close_after_write_) {
      Close();
    }
  }

  asio::awaitable<error_code> FlushControl() {
    error_code ec;
    while (!ec && !pending_control_.empty()) {
      std::vector<uint8_t> frames;
      frames.swap(pending_control_);
      pending_pong_bytes_ = 0;
      auto [write_error, written] = co_await WriteTo(stream_, asio::buffer(frames));
      ec = write_error;
    }
    co_return ec;
  }

  // Sends a control frame without waiting for a writer: while one writes, the frame goes
  // right after the writer's frame. A pong still waiting is replaced by the newer one, which
  // answers the latest ping (RFC 6455 section 5.5.3), so a flood of pings queues one pong.
  asio::awaitable<void> SendControl(ws::Opcode opcode, std::span<const uint8_t> payload) {
    if (closed_ || close_sent_) co_return;
    std::array<uint8_t, ws::kMaxHeaderSize + ws::kMaxControlPayload> frame;
    const std::array<uint8_t, 4> key = NextMaskKey();
    const size_t header = ws::WriteFrameHeader(opcode, payload.size(), &key, frame.data());
    ws::MaskCopy(payload.data(), frame.data() + header, payload.size(), key, 0);
    // A waiting pong is the last frame queued: only a close frame may follow it, and no pong
    // follows a close frame.
    if (opcode == ws::Opcode::kPong) {
      pending_control_.resize(pending_control_.size() - pending_pong_bytes_);
      pending_pong_bytes_ = header + payload.size();
    } else {
      pending_pong_bytes_ = 0;
    }
    pending_control_.insert(pending_control_.end(), frame.begin(), frame.begin() + header + payload.size());
    if (opcode == ws::Opcode::kClose) close_sent_ = true;
    if (writing_) co_return;
    writing_ = true;
    co_await FlushControl();
    ReleaseWriter();
  }

  // Ends reading with `why`: a close frame with `code` and `reason` when the socket takes it
  // within the limit, then the socket is closed.
  asio::awaitable<void> EndConnection(error_code why, uint16_t code, std::string_view reason) {
    read_error_ = why;
    close_guard_.expires_after(kCloseFrameLimit);
    close_guard_.async_wait([this](error_code ec) {
      if (!ec) Close();
    });
    close_after_write_ = true;
    std::array<uint8_t, ws::kMaxControlPayload> status{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
    const size_t reason_size = std::min(reason.size(), status.size() - 2);
    std::memcpy(status.data() + 2, reason.data(), reason_size);
    const size_t status_size = code == ws::kCloseNoStatus ? 0 : 2 + reason_size;
    co_await SendControl(ws::Opcode::kClose, std::span<const uint8_t>(status.data(), status_size));
    if (!writing_) Close();
  }

  std::shared_ptr<asio::ssl::context> tls_;  // outlives the TLS stream, which refers to it
  Stream stream_;
  Timer write_wake_;   // wakes a writer that waits for the frame being written
  Timer close_guard_;  // bounds the close frame that ends a failed connection

  ws::FrameDecoder decoder_;
  RawBuffer in_;  // received bytes in in_[in_begin_, in_end_)
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  RawBuffer out_;
  std::vector<uint8_t> pending_control_;  // whole frames for the next write
  size_t pending_pong_bytes_ = 0;         // the pong at its end, not yet written
  std::array<uint8_t, 64> mask_pool_{};
  size_t mask_used_ = mask_pool_.size();

  error_code read_error_;  // reading has ended
  bool reading_ = false;
  bool writing_ = false;
  bool close_sent_ = false;
  bool close_after_write_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<WebSocketConnection> NewWebSocketClient(PlainSocket socket, std::shared_ptr<asio::ssl::context> tls,
                                                        std::span<const uint8_t> already_read) {
  return std::make_unique<Client<PlainSocket>>(std::move(socket), std::move(tls), already_read);
}

std::unique_ptr<WebSocketConnection> NewWebSocketClient(TlsStream stream, std::shared_ptr<asio::ssl::context> tls,
                                                        std::span<const uint8_t> already_read) {
  return std::make_unique<Client<TlsStream>>(std::move(stream), std::move(tls), already_read);
}

std::unique_ptr<WebSocketConnection> NewWebSocketClient(net::TlsInTlsStream stream,
                                                        std::shared_ptr<asio::ssl::context> tls,
                                                        std::span<const uint8_t> already_read) {
  return std::make_unique<Client<net::TlsInTlsStream>>(std::move(stream), std::move(tls), already_read);
}

}  // namespace qb::tunnel
