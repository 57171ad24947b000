// The SSH transport (RFC 4253) over a ByteStream: version exchange, key exchange and
// re-exchange, packet protection, and the queue of outgoing packets. Everything runs on the
// stream's executor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/error.h"
#include "net/byte_stream.h"
#include "ssh/kex.h"
#include "ssh/notifier.h"
#include "ssh/packet_codec.h"

namespace qb::ssh {

namespace asio = boost::asio;

struct TransportConfig {
  std::string client_version;
  std::function<Result<>(std::span<const uint8_t> host_key_blob)> verify_host_key;
  uint64_t rekey_after_bytes = 1ull << 30;
};

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // Above this much queued output, senders of channel data wait. The queue and the batch being
  // written keep their size for the connection's life, and the socket's own buffer keeps the
  // stream busy: more would hold memory without moving data faster.
  static constexpr size_t kSendHighWater = 256 << 10;
  // A peer that lets this much output pile up (it does not read) is dropped.
  static constexpr size_t kSendHardLimit = 16 << 20;

  Transport(std::unique_ptr<net::ByteStream> stream, TransportConfig config);
  ~Transport();

  asio::any_io_executor executor() const { return executor_; }

  // Version exchange and the first key exchange. On failure the transport has ended.
  asio::awaitable<Result<>> Start();

  // The next message above the key-exchange layer (service and later messages), with
  // transport messages and key re-exchanges handled on the way. The view is valid until the
  // next call. An error ends the transport; a clean end of the stream yields an empty payload.
  asio::awaitable<Result<ByteSpan>> ReadMessage();

  // Queues one message made of `pieces`. Messages above the key-exchange layer are held back
  // while a key exchange is in progress and follow it in order. Fails once the transport ended.
  Result<> Send(std::span<const ByteSpan> pieces);
  Result<> Send(ByteSpan payload) { return Send(std::span<const ByteSpan>(&payload, 1)); }
  // UNIMPLEMENTED for the packet ReadMessage returned last.
  void SendUnimplemented();

  // True when a sender of bulk data may queue more.
  bool HasSendSpace() const { return ended_ || QueuedBytes() < kSendHighWater; }
  asio::awaitable<void> WaitForSendSpace();

  // Ends the transport because of `cause`: queued output (with a DISCONNECT carrying `reason`)
  // is flushed for a short while, then the stream is closed. The first cause wins, and is the
  // error returned.
  Error Fail(const Error& cause, uint32_t reason);
  // Ends the transport at once and closes the stream; an empty cause marks a clean end.
  void Close(const std::optional<Error>& cause);

  bool ended() const { return ended_; }
  // Why the transport ended, or empty after a clean end of the stream.
  const std::optional<Error>& cause() const { return cause_; }
  int key_exchanges() const { return key_exchanges_; }
  // Packets received so far, of every kind: what tells that the server is still there.
  uint64_t packets_received() const { return packets_received_; }

 private:
  asio::awaitable<Result<>> ExchangeVersions();
  asio::awaitable<Result<ByteSpan>> ReadPacket();
  asio::awaitable<Result<>> RunKeyExchange(ByteSpan server_kexinit);
  // Ends the transport because the server sent DISCONNECT.
  Error Disconnected(ByteSpan packet);
  Result<> SendKexInit();
  Result<> Queue(std::span<const ByteSpan> pieces);
  void CountSent(size_t bytes);
  void CountReceived(size_t bytes);
  void FlushHeld();
  size_t QueuedBytes() const { return out_.size() + held_.size(); }
  asio::awaitable<void> RunWriter(std::shared_ptr<Transport> self);
  void CloseStream();

  std::unique_ptr<net::ByteStream> stream_;
  asio::any_io_executor executor_;
  TransportConfig config_;
  std::string server_version_;

  PacketEncoder encoder_;
  PacketDecoder decoder_;

  // Received bytes in in_[in_begin_, in_end_).
  std::vector<uint8_t> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;

  // Sealed packets waiting for the writer, and the batch it is writing.
  WireBuffer out_;
  WireBuffer writing_;
  // Payloads held back during a key exchange, each behind a 4-byte length.
  std::vector<uint8_t> held_;
  Notifier out_ready_;
  Notifier send_space_;

  // Key exchange state.
  bool kex_in_progress_ = false;  // our KEXINIT is out, our NEWKEYS is not
  bool first_kex_done_ = false;
  bool strict_kex_ = false;
  std::vector<uint8_t> client_kexinit_;
  std::vector<uint8_t> session_id_;
  std::vector<uint8_t> first_host_key_;
  uint64_t sent_since_kex_ = 0;
  uint64_t received_since_kex_ = 0;
  uint64_t packets_since_kex_ = 0;
  int key_exchanges_ = 0;
  uint64_t packets_received_ = 0;

  bool ended_ = false;
  bool writer_running_ = false;
  bool stream_closed_ = false;
  std::optional<Error> cause_;
  asio::steady_timer close_timer_;
};

}  // namespace qb::ssh
