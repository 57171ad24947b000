// The SSH client connection (RFC 4254) over any ByteStream: handshake, channels opened by
// either side, flow control, and the end of the connection.
//
// Everything of one connection runs on the stream's executor (one I/O thread); call its
// operations and those of its channels from coroutines on that executor. Only Close() may be
// called from any thread. A connection lives until it ends, held by its own reading task, even
// when nobody holds it any more: Close() ends it early.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "net/byte_stream.h"
#include "ssh/notifier.h"
#include "ssh/receive_window.h"

namespace qb::ssh {

namespace asio = boost::asio;

struct ClientSettings {
  std::string user;
  // Sent with method "password" only when the server lists it after "none" failed.
  std::string password;
  // The exact version line, without CR LF, e.g. "SSH-quorbit-v0.1-client".
  std::string client_version;
  // Given the server's host key in its wire encoding (RFC 4253 section 6.6) once its signature
  // over the exchange hash has been verified; an error ends the handshake.
  std::function<Result<>(std::span<const uint8_t> host_key_blob)> verify_host_key;
  // A key re-exchange starts after this many bytes in either direction.
  uint64_t rekey_after_bytes = 1ull << 30;
  // Called on the connection's executor whenever a channel's record goes, the last of what a
  // channel held: after both CLOSEs, or when the server refused to open it.
  std::function<void()> channel_released;
};

// The largest packet a channel takes; its window is in ssh/receive_window.h.
inline constexpr uint32_t kChannelMaxPacket = 32768;

// Reasons of CHANNEL_OPEN_FAILURE (RFC 4254 section 5.1).
inline constexpr uint32_t kOpenAdministrativelyProhibited = 1;
inline constexpr uint32_t kOpenConnectFailed = 2;
inline constexpr uint32_t kOpenUnknownChannelType = 3;
inline constexpr uint32_t kOpenResourceShortage = 4;

class Connection;
class Transport;
struct ChannelState;

// One channel as a byte stream. Reading returns the server's data, then asio::error::eof once
// the server sent EOF or CLOSE; reading is what opens the receive window again, so a slow reader
// slows the server down. Writing waits for the server's window. Close sends CLOSE; the
// destructor closes.
class Channel final : public net::ByteStream {
 public:
  ~Channel() override;

  asio::any_io_executor get_executor() override;
  asio::awaitable<net::IoResult> ReadSome(asio::mutable_buffer buffer) override;
  net::IoResult TryReadSome(asio::mutable_buffer buffer) override;
  asio::awaitable<net::IoResult> Write(asio::const_buffer data) override;
  void Close() override;
  // Sends EOF: no more data from us; reading goes on.
  void CloseWrite() override;

 private:
  friend class Connection;
  Channel(std::shared_ptr<Connection> connection, std::shared_ptr<ChannelState> state);
  // What a read gets without waiting: queued data, the end, a failure; nullopt when it must wait.
  std::optional<net::IoResult> ReadQueued(asio::mutable_buffer buffer);

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<ChannelState> state_;
};

// A channel the server asked to open. Accept or Reject it; dropping it undecided rejects it.
class IncomingChannel {
 public:
  IncomingChannel(IncomingChannel&& other) noexcept;
  IncomingChannel& operator=(IncomingChannel&&) = delete;
  ~IncomingChannel();

  const std::string& type() const { return type_; }
  const std::string& extra_data() const { return extra_; }

  asio::awaitable<Result<std::shared_ptr<Channel>>> Accept();
  asio::awaitable<void> Reject(uint32_t reason = kOpenAdministrativelyProhibited, std::string message = {});

 private:
  friend class Connection;
  IncomingChannel(std::shared_ptr<Connection> connection, std::string type, std::string extra, uint32_t remote_id,
                  uint32_t window, uint32_t max_packet);

  std::shared_ptr<Connection> connection_;
  std::string type_;
  std::string extra_;
  uint32_t remote_id_;
  uint32_t window_;
  uint32_t max_packet_;
  bool decided_ = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Version exchange, key exchange and user authentication over `stream`. On failure the
  // stream has been closed; a refused login is of kind kAuthenticationRefused.
  static asio::awaitable<Result<std::shared_ptr<Connection>>> Handshake(std::unique_ptr<net::ByteStream> stream,
                                                                        ClientSettings config);

  ~Connection();

  // Opens a channel of `type` with `extra` as its type-specific data, and waits without a time
  // limit until the server accepts or rejects it (the rejection's reason is in the error) or
  // the connection ends.
  asio::awaitable<Result<std::shared_ptr<Channel>>> OpenChannel(std::string type, std::string extra = {});

  // The next channel the server asked to open, in order, or nullopt once the connection ended.
  asio::awaitable<std::optional<IncomingChannel>> NextIncomingChannel();

  // Waits for the end of the connection: its cause, or empty after a clean end of the stream.
  asio::awaitable<Result<>> Wait();

  // Closes the connection, every channel and every pending operation; callable from any
  // thread. An error when the connection was already closed or had ended.
  Result<> Close();

  // Ends the connection with `cause`, as a failure of ours rather than a close: for a server
  // that stopped answering. Call on the executor.
  void Abandon(const Error& cause);
  // Whether Close() was called: the application ended the connection on purpose.
  bool closed_locally() const { return closed_locally_.load(); }

  // Sends the global request "keepalive@openssh.com" wanting a reply; the server must answer
  // it, with success or failure, which both count as an answer. Call on the executor.
  Result<> SendKeepalive();
  // Sends the global request `name` with its type-specific `data`, wanting a reply; the reply
  // counts as an answer as a keepalive's does, success and failure alike. Call on the executor.
  Result<> SendGlobalRequest(std::string_view name, std::span<const uint8_t> data = {});
  // Packets received from the server so far, of every kind.
  uint64_t packets_received() const;

  // Key exchanges completed so far, the first one included.
  int key_exchanges() const;

 private:
  friend class Channel;
  friend class IncomingChannel;
  struct PendingOpen {
    std::string type;
    std::string extra;
    uint32_t remote_id;
    uint32_t window;
    uint32_t max_packet;
  };

  Connection(std::shared_ptr<Transport> transport, asio::any_io_executor executor,
             std::function<void()> channel_released, std::chrono::steady_clock::duration round_trip);

  asio::awaitable<void> RunReader(std::shared_ptr<Connection> self);
  Result<> Dispatch(std::span<const uint8_t> message);
  Result<> OnChannelOpen(std::span<const uint8_t> message);
  Result<> OnChannelData(std::span<const uint8_t> message);
  Result<> OnChannelClose(uint32_t local_id);
  // The channel that `local_id` names, or null.
  ChannelState* Find(uint32_t local_id);
  void Finish(const std::optional<Error>& cause);
  uint32_t AllocateId();

  // Used by channels.
  Result<> SendSmall(std::initializer_list<uint32_t> fields, uint8_t type);
  void MaybeReturnWindow(ChannelState& state);
  void ReleaseIfDone(ChannelState& state);
  void Release(uint32_t local_id);
  // Our CLOSE went out before the server's: the channel waits for the answer.
  void OnCloseSent(ChannelState& state);
  // Whether one more channel may be opened or accepted.
  bool RoomForChannel() const;
  Result<std::shared_ptr<Channel>> AcceptIncoming(IncomingChannel& incoming);
  void RejectIncoming(uint32_t remote_id, uint32_t reason, const std::string& message);

  std::shared_ptr<Transport> transport_;
  asio::any_io_executor executor_;
  std::function<void()> channel_released_;
  std::unordered_map<uint32_t, std::shared_ptr<ChannelState>> channels_;
  size_t awaiting_close_ = 0;  // channels_ that we closed and the server has not yet
  uint32_t next_id_ = 0;
  std::deque<PendingOpen> incoming_;
  Notifier incoming_ready_;
  bool ended_ = false;
  std::optional<Error> end_cause_;
  Notifier ended_notifier_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closed_locally_{false};
  // When each of our global requests still waiting for its reply went out; replies come in the
  // order of the requests.
  std::deque<std::chrono::steady_clock::time_point> requests_sent_;
  // The shortest round trip seen to the server, which sizes the receive windows.
  std::chrono::steady_clock::duration round_trip_;
  // What the channels' windows hold together beyond their starting size.
  uint64_t grown_window_ = 0;
};

}  // namespace qb::ssh
