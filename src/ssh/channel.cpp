#include <algorithm>
#include <utility>

#include "ssh/channel_state.h"
#include "ssh/connection.h"
#include "ssh/messages.h"
#include "ssh/transport.h"

namespace qb::ssh {

Channel::Channel(std::shared_ptr<Connection> connection, std::shared_ptr<ChannelState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

Channel::~Channel() { Close(); }

asio::any_io_executor Channel::get_executor() { return connection_->executor_; }

std::optional<net::IoResult> Channel::ReadQueued(asio::mutable_buffer buffer) {
  ChannelState& s = *state_;
  if (s.closed_locally) return net::IoResult{asio::error::operation_aborted, 0};
  if (buffer.size() == 0) return net::IoResult{};
  if (!s.received.empty()) {
    const size_t n = s.received.Read(static_cast<uint8_t*>(buffer.data()), buffer.size());
    s.consumed_unreturned += static_cast<uint32_t>(n);
    connection_->MaybeReturnWindow(s);
    return net::IoResult{{}, n};
  }
  if (s.eof_received || s.close_received) return net::IoResult{asio::error::eof, 0};
  if (s.connection_ended) return net::IoResult{asio::error::connection_aborted, 0};
  return std::nullopt;
}

net::IoResult Channel::TryReadSome(asio::mutable_buffer buffer) { return ReadQueued(buffer).value_or(net::IoResult{}); }

asio::awaitable<net::IoResult> Channel::ReadSome(asio::mutable_buffer buffer) {
  ChannelState& s = *state_;
  for (;;) {
    if (std::optional<net::IoResult> now = ReadQueued(buffer)) co_return *now;
    s.waiting_reader = buffer;
    co_await s.readable.Wait();
    s.waiting_reader = {};
    if (const size_t n = std::exchange(s.delivered, 0); n > 0) {
      s.consumed_unreturned += static_cast<uint32_t>(n);
      connection_->MaybeReturnWindow(s);
      co_return net::IoResult{{}, n};
    }
  }
}

asio::awaitable<net::IoResult> Channel::Write(asio::const_buffer data) {
  ChannelState& s = *state_;
  Transport& transport = *connection_->transport_;
  const auto* bytes = static_cast<const uint8_t*>(data.data());
  size_t done = 0;
  while (done < data.size()) {
    if (s.closed_locally) co_return net::IoResult{asio::error::operation_aborted, done};
    if (s.connection_ended) co_return net::IoResult{asio::error::connection_aborted, done};
    if (s.close_received || s.eof_sent) co_return net::IoResult{asio::error::broken_pipe, done};
    if (s.send_window == 0) {
      co_await s.writable.Wait();
      continue;
    }
    if (!transport.HasSendSpace()) {
      co_await transport.WaitForSendSpace();
      continue;
    }
    const size_t n = std::min<uint64_t>({data.size() - done, s.send_window, s.max_packet, kChannelMaxPacket});
    uint8_t header[9];
    header[0] = msg::kChannelData;
    StoreBigEndian32(header + 1, s.remote_id);
    StoreBigEndian32(header + 5, static_cast<uint32_t>(n));
    const ByteSpan pieces[2] = {ByteSpan(header, sizeof header), ByteSpan(bytes + done, n)};
    if (!transport.Send(pieces).ok()) co_return net::IoResult{asio::error::connection_aborted, done};
    s.send_window -= n;
    done += n;
  }
  co_return net::IoResult{{}, done};
}

void Channel::CloseWrite() {
  ChannelState& s = *state_;
  if (s.eof_sent || s.close_sent || s.closed_locally || s.connection_ended) return;
  s.eof_sent = true;
  (void)connection_->SendSmall({s.remote_id}, msg::kChannelEof);
  s.writable.Notify();
}

void Channel::Close() {
  ChannelState& s = *state_;
  if (s.closed_locally) return;
  s.closed_locally = true;
  s.readable.Notify();
  s.writable.Notify();
  if (s.connection_ended) return;
  if (!s.close_sent) {
    s.close_sent = true;
    (void)connection_->SendSmall({s.remote_id}, msg::kChannelClose);
    connection_->OnCloseSent(s);
  }
  // The channel stays known until the server's CLOSE arrives.
  connection_->ReleaseIfDone(s);
}

IncomingChannel::IncomingChannel(std::shared_ptr<Connection> connection, std::string type, std::string extra,
                                 uint32_t remote_id, uint32_t window, uint32_t max_packet)
    : connection_(std::move(connection)),
      type_(std::move(type)),
      extra_(std::move(extra)),
      remote_id_(remote_id),
      window_(window),
      max_packet_(max_packet) {}

IncomingChannel::IncomingChannel(IncomingChannel&& other) noexcept
    : connection_(std::move(other.connection_)),
      type_(std::move(other.type_)),
      extra_(std::move(other.extra_)),
      remote_id_(other.remote_id_),
      window_(other.window_),
      max_packet_(other.max_packet_),
      decided_(other.decided_) {
  other.decided_ = true;
}

IncomingChannel::~IncomingChannel() {
  if (!decided_ && connection_) connection_->RejectIncoming(remote_id_, kOpenAdministrativelyProhibited, "");
}

asio::awaitable<Result<std::shared_ptr<Channel>>> IncomingChannel::Accept() {
  if (decided_ || !connection_) co_return Error("ssh: channel already accepted or rejected");
  decided_ = true;
  co_return connection_->AcceptIncoming(*this);
}

asio::awaitable<void> IncomingChannel::Reject(uint32_t reason, std::string message) {
  if (decided_ || !connection_) co_return;
  decided_ = true;
  connection_->RejectIncoming(remote_id_, reason, message);
}

}  // namespace qb::ssh
