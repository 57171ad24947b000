/*
 * Runs the channels of one SSH connection over a transport. Handshake starts the transport,
 * authenticates and spawns RunReader, which reads one message at a time and passes it to Dispatch.
 * Dispatch finds the channel's shared state by our local id, updates it and notifies the
 * coroutines waiting on it, such as OpenChannel; channels the server opens queue in incoming_
 * until NextIncomingChannel takes them. Close, Abandon and a failed or finished read all lead to
 * Finish, which wakes every waiter. The maps and counters are used without a lock and rely on the
 * connection's executor, which is why Close posts its work there.
 */
#include "ssh/connection.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/go_format.h"
#include "net/log_if_thrown.h"
#include "ssh/channel_state.h"
#include "ssh/messages.h"
#include "ssh/transport.h"
#include "ssh/user_auth.h"

namespace qb::ssh {

namespace {

// Channels open at once, and server-opened channels waiting for the application.
constexpr size_t kMaxChannels = 4096;
// OnChannelOpen rejects further opens at this count, and RunReader starts to pause at half of it,
// 128.
constexpr size_t kMaxPendingIncoming = 256;
// Channels we closed whose CLOSE the server has not answered yet. They no longer count as open,
// so that a server that never answers cannot use up the channels; each keeps only a small
// record, and this bounds them.
constexpr size_t kMaxAwaitingClose = 16384;

}  // namespace

// The steps depend on each other: authentication needs the keys that Start agrees on, and the
// reader starts only afterwards, so that it does not compete with Authenticate for messages. An
// error at either step returns before a Connection exists.
asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::Handshake(std::unique_ptr<net::ByteStream> stream,
                                                                           ClientSettings config) {
  // Taken first, because the stream is moved into the transport on the next line.
  asio::any_io_executor executor = stream->get_executor();
  auto transport = std::make_shared<Transport>(
      std::move(stream),
      TransportConfig{config.client_version, std::move(config.verify_host_key), config.rekey_after_bytes});
  if (Result<> st = co_await transport->Start(); !st.ok()) co_return st.error();
  Result<std::chrono::steady_clock::duration> round_trip =
      co_await Authenticate(*transport, config.user, config.password);
  // Comes before the result is checked, so the password is wiped after a refused login as well.
  OPENSSL_cleanse(config.password.data(), config.password.size());
  if (!round_trip) co_return round_trip.error();
  std::shared_ptr<Connection> connection(
      new Connection(transport, executor, std::move(config.channel_released), *round_trip));
  // The reader gets its own shared_ptr, so the connection lives at least as long as the read loop
  // even if the application drops its handle. Should the loop throw, Close ends the connection and
  // releases those waiting on it.
  asio::co_spawn(executor, connection->RunReader(connection),
                 net::LogIfThrown("ssh connection reader", [connection] { (void)connection->Close(); }));
  co_return connection;
}

Connection::Connection(std::shared_ptr<Transport> transport, asio::any_io_executor executor,
                       std::function<void()> channel_released, std::chrono::steady_clock::duration round_trip)
    : transport_(std::move(transport)),
      executor_(std::move(executor)),
      channel_released_(std::move(channel_released)),
      incoming_ready_(executor_),
      ended_notifier_(executor_),
      round_trip_(round_trip) {}

Connection::~Connection() = default;

int Connection::key_exchanges() const { return transport_->key_exchanges(); }

// Ends in one of four ways: a read error, an empty message for an orderly end, a message that
// Dispatch refuses, or a Finish that ran elsewhere.
asio::awaitable<void> Connection::RunReader(std::shared_ptr<Connection> /*keeps it alive*/) {
  for (;;) {
    Result<ByteSpan> message = co_await transport_->ReadMessage();
    if (!message) {
      Finish(message.error());
      break;
    }
    // Also guards Dispatch, which reads the first byte without checking the size.
    if (message->empty()) {
      Finish(std::nullopt);
      break;
    }
    const size_t waiting_before = incoming_.size();
    if (Result<> st = Dispatch(*message); !st.ok()) {
      transport_->Fail(st.error(), disconnect::kProtocolError);
      Finish(transport_->cause());
      break;
    }
    // Close and Abandon can run Finish while this coroutine is suspended, and there is nothing
    // left to read for then.
    if (ended_) break;
    // Messages already read come one after another without a pause, so a burst of opens
    // would fill the queue before the application, on this same thread, could take any of
    // them; let it run once the queue is half full.
    if (incoming_.size() > waiting_before && incoming_.size() >= kMaxPendingIncoming / 2) {
      // Only a message that lengthened the queue gets here, so data and window messages do not pay
      // for the pause while 128 or more opens are waiting.
      co_await asio::post(executor_, asio::use_awaitable);
    }
  }
}

// Only the first call has an effect, so the first cause is the one that callers see later. Setting
// ended_ at the top also makes a call that comes back in from a callback return at once.
void Connection::Finish(const std::optional<Error>& cause) {
  if (ended_) return;
  ended_ = true;
  end_cause_ = cause;
  closed_ = true;
  // A transport that failed is still delivering its DISCONNECT; it closes the stream itself.
  if (!transport_->ended()) transport_->Close(cause);
  for (auto& [id, state] : channels_) {
    // Handles and openers share ownership of these states and outlive the map entry, so the flag
    // is how they learn of the end. It is set before the wake-up, or a waiter could look, find
    // nothing changed and wait again.
    state->connection_ended = true;
    state->readable.Notify();
    state->writable.Notify();
  }
  // Counted before the map is cleared and reported after, so a callback finds no channel left.
  // Release erases the channels it reports, so none of them is counted again here.
  const size_t released = channels_.size();
  channels_.clear();
  grown_window_ = 0;
  if (channel_released_) {
    for (size_t i = 0; i < released; ++i) channel_released_();
  }
  awaiting_close_ = 0;
  incoming_.clear();
  // With the queue empty and ended_ set, NextIncomingChannel returns nothing and Wait returns the
  // cause.
  incoming_ready_.Notify();
  ended_notifier_.Notify();
}

Result<> Connection::Close() {
  // The exchange lets one caller through; a later one, or one that comes after Finish, gets the
  // error. Ok means that closing has been requested, not that it is done, since Finish runs later
  // on the executor. The posted handler holds a reference until then.
  if (closed_.exchange(true)) return Error(ErrorKind::kClosed, "ssh: connection already closed");
  closed_locally_ = true;
  asio::post(executor_,
             [self = shared_from_this()] { self->Finish(Error(ErrorKind::kClosed, "ssh: connection closed")); });
  return Ok();
}

// Ends the connection at once with the given cause. Unlike Close it changes the state directly, so
// it has to be called on the executor. Fail comes first so that Finish finds the transport ended
// and leaves the closing of the stream to it.
void Connection::Abandon(const Error& cause) {
  if (ended_) return;
  transport_->Fail(cause, disconnect::kByApplication);
  Finish(cause);
}

Result<> Connection::SendKeepalive() { return SendGlobalRequest("keepalive@openssh.com"); }

Result<> Connection::SendGlobalRequest(std::string_view name, std::span<const uint8_t> data) {
  if (ended_) return end_cause_ ? *end_cause_ : Error(ErrorKind::kClosed, "ssh: connection closed");
  std::vector<uint8_t> payload;
  WireWriter w(payload);
  w.Byte(msg::kGlobalRequest);
  w.String(name);
  w.Bool(true);  // want reply
  w.Raw(data);
  if (Result<> st = transport_->Send(payload); !st.ok()) return st;
  // Recorded only once the send has succeeded. Answers carry no number and are matched by order
  // alone, so an entry without a request on the wire would pair every later answer with the wrong
  // time.
  requests_sent_.push_back(std::chrono::steady_clock::now());
  return Ok();
}

uint64_t Connection::packets_received() const { return transport_->packets_received(); }

// Returns Ok when the connection ended without a cause, as when RunReader meets an empty message,
// and the recorded error otherwise.
asio::awaitable<Result<>> Connection::Wait() {
  while (!ended_) co_await ended_notifier_.Wait();
  if (end_cause_) co_return *end_cause_;
  co_return Ok();
}

// The counter may wrap after 2^32 channels, so ids still in the map are skipped. A channel waiting
// for the server's CLOSE keeps its id, or late messages for it would reach a new channel.
uint32_t Connection::AllocateId() {
  while (channels_.contains(next_id_)) ++next_id_;
  return next_id_++;
}

// The pointer is good until the channel is released, so it must not be kept across a co_await.
ChannelState* Connection::Find(uint32_t local_id) {
  auto it = channels_.find(local_id);
  return it == channels_.end() ? nullptr : it->second.get();
}

// Builds messages that are one type byte followed by 32-bit numbers, without an allocation. The
// buffer holds at most four fields: the open confirmation uses all 17 bytes, a window adjustment
// 9.
Result<> Connection::SendSmall(std::initializer_list<uint32_t> fields, uint8_t type) {
  uint8_t payload[1 + 4 * 4];
  payload[0] = type;
  size_t n = 1;
  for (uint32_t f : fields) {
    StoreBigEndian32(payload + n, f);
    n += 4;
  }
  return transport_->Send(ByteSpan(payload, n));
}

// Sends the open request and sleeps until Dispatch records the answer or Finish ends the
// connection. `extra` goes out as raw bytes after the common fields, for whatever the channel type
// adds.
asio::awaitable<Result<std::shared_ptr<Channel>>> Connection::OpenChannel(std::string type, std::string extra) {
  if (ended_) co_return end_cause_ ? *end_cause_ : Error(ErrorKind::kClosed, "ssh: connection closed");
  if (!RoomForChannel()) co_return Error("ssh: too many open channels");
  auto state = std::make_shared<ChannelState>(executor_);
  state->local_id = AllocateId();
  state->receive_window = kChannelWindow;
  // Registered before the request goes out, so that the answer finds the channel.
  channels_.emplace(state->local_id, state);
  {
    std::vector<uint8_t> payload;
    WireWriter w(payload);
    w.Byte(msg::kChannelOpen);
    w.String(type);
    w.Uint32(state->local_id);
    w.Uint32(kChannelWindow);
    w.Uint32(kChannelMaxPacket);
    w.Raw(AsBytes(extra));
    if (Result<> st = transport_->Send(payload); !st.ok()) co_return st.error();
  }
  // Tests the state again after each wake-up, because a notification alone does not say what
  // happened.
  while (state->phase == ChannelState::Phase::kOpening && !state->connection_ended) {
    co_await state->writable.Wait();
  }
  // The connection can end between the confirmation and the moment this coroutine runs again, so
  // an open phase alone is not enough.
  if (state->phase == ChannelState::Phase::kOpen && !state->connection_ended) {
    co_return std::shared_ptr<Channel>(new Channel(shared_from_this(), state));
  }
  // Dispatch has already removed a rejected channel from the map; the shared_ptr held here keeps
  // the error readable.
  if (state->open_error) co_return *state->open_error;
  co_return end_cause_ ? *end_cause_ : Error(ErrorKind::kClosed, "ssh: connection closed");
}

// Hands out waiting opens in the order they came and sleeps while there are none. Nothing has been
// confirmed to the server yet: that is left to AcceptIncoming or RejectIncoming.
asio::awaitable<std::optional<IncomingChannel>> Connection::NextIncomingChannel() {
  for (;;) {
    if (!incoming_.empty()) {
      PendingOpen open = std::move(incoming_.front());
      incoming_.pop_front();
      co_return IncomingChannel(shared_from_this(), std::move(open.type), std::move(open.extra), open.remote_id,
                                open.window, open.max_packet);
    }
    if (ended_) co_return std::nullopt;
    co_await incoming_ready_.Wait();
  }
}

Result<std::shared_ptr<Channel>> Connection::AcceptIncoming(IncomingChannel& incoming) {
  if (ended_) return end_cause_ ? *end_cause_ : Error(ErrorKind::kClosed, "ssh: connection closed");
  // Checked again although OnChannelOpen did so, since queued opens do not count as channels and
  // the room may have gone in the meantime.
  if (!RoomForChannel()) {
    RejectIncoming(incoming.remote_id_, kOpenResourceShortage, "too many channels");
    return Error("ssh: too many open channels");
  }
  auto state = std::make_shared<ChannelState>(executor_);
  state->local_id = AllocateId();
  state->remote_id = incoming.remote_id_;
  state->phase = ChannelState::Phase::kOpen;
  state->receive_window = kChannelWindow;
  state->send_window = incoming.window_;
  state->max_packet = incoming.max_packet_;
  // Stored as open before the confirmation is sent, because the server may send data as soon as it
  // has that message.
  channels_.emplace(state->local_id, state);
  if (Result<> st = SendSmall({state->remote_id, state->local_id, kChannelWindow, kChannelMaxPacket},
                              msg::kChannelOpenConfirmation);
      !st.ok()) {
    return st.error();
  }
  return std::shared_ptr<Channel>(new Channel(shared_from_this(), state));
}

// Uses the server's id, since a refused open has no state or local id here and so nothing to
// release. A failed send is ignored.
void Connection::RejectIncoming(uint32_t remote_id, uint32_t reason, const std::string& message) {
  if (ended_) return;
  std::vector<uint8_t> payload;
  WireWriter w(payload);
  w.Byte(msg::kChannelOpenFailure);
  w.Uint32(remote_id);
  w.Uint32(reason);
  w.String(message);
  w.String("");
  (void)transport_->Send(payload);
}

// Returns read bytes to the server once they reach a quarter of the window: with a window of 1 MiB
// nothing is sent below 256 KiB. After EOF or CLOSE from the server no more data will come, and
// after our own CLOSE nothing may be sent on the channel, so the window is left as it is.
void Connection::MaybeReturnWindow(ChannelState& state) {
  // Returning the window in large steps saves messages; a quarter keeps the server busy.
  if (state.consumed_unreturned < state.window.size() / 4 || ended_ || state.close_sent || state.close_received ||
      state.eof_received) {
    return;
  }
  // Data that nobody reads is no reason to let the server send faster.
  const uint64_t room = state.closed_locally ? 0 : kMaxGrownWindowPerConnection - grown_window_;
  // Growth is granted on top of the bytes read. With 256 KiB consumed and a growth of 256 KiB, the
  // server is given 512 KiB, and the parts of the window still add up to its new, larger size.
  const uint32_t growth =
      state.window.Grow(state.consumed_unreturned, std::chrono::steady_clock::now(), round_trip_, room);
  // Follows every Grow, since Release later subtracts all that the channel's window has grown.
  grown_window_ += growth;
  const uint32_t returned = state.consumed_unreturned + growth;
  if (!SendSmall({state.remote_id, returned}, msg::kChannelWindowAdjust).ok()) return;
  // Raised only after the send succeeded, because OnChannelData measures the server against what
  // it was told.
  state.receive_window += returned;
  state.consumed_unreturned = 0;
}

bool Connection::RoomForChannel() const {
  // Each channel in awaiting_close_ is still in the map, so the subtraction cannot wrap. With 5000
  // entries of which 1000 await a CLOSE, 4000 count as open and there is room.
  return channels_.size() - awaiting_close_ < kMaxChannels && awaiting_close_ < kMaxAwaitingClose;
}

// Must be called once when our side sends CLOSE first, together with setting close_sent, because
// OnChannelClose takes one off the count whenever it finds that flag. If the server's CLOSE is
// already here, there is nothing to wait for.
void Connection::OnCloseSent(ChannelState& state) {
  if (state.close_received) return;
  ++awaiting_close_;
  // Nobody reads a closed channel again: only its record waits for the server's CLOSE.
  state.received = ByteRing();
}

// An id may be used again only after CLOSE has gone both ways. The call can free `state` if no
// handle holds it, so callers must not use it afterwards.
void Connection::ReleaseIfDone(ChannelState& state) {
  if (state.close_sent && state.close_received) Release(state.local_id);
}

void Connection::Release(uint32_t local_id) {
  auto it = channels_.find(local_id);
  if (it == channels_.end()) return;
  // Read before the erase, which may destroy the window. The callback comes last, when the map and
  // the sum already agree.
  grown_window_ -= it->second->window.grown();
  channels_.erase(it);
  if (channel_released_) channel_released_();
}

// Handles one message, which must not be empty. An error returned from here ends the whole
// connection, so refusals that concern a single channel are sent to the server and return Ok.
Result<> Connection::Dispatch(std::span<const uint8_t> message) {
  const uint8_t type = message[0];
  switch (type) {
    case msg::kGlobalRequest: {
      GlobalRequestMessage request;
      if (!ParseGlobalRequest(message, request)) return Error(ErrorKind::kProtocol, "ssh: malformed GLOBAL_REQUEST");
      // No global request from the server is supported, so one that wants a reply is refused. The
      // refusal still counts as an answer, which is enough for a server that checks whether we are
      // alive.
      if (request.want_reply) {
        const uint8_t failure = msg::kRequestFailure;
        return transport_->Send(ByteSpan(&failure, 1));
      }
      return Ok();
    }
    case msg::kRequestSuccess:
    case msg::kRequestFailure: {
      // The answer to one of our requests: its arrival is what counts, and it times the path once more.
      if (requests_sent_.empty()) return Errorf("ssh: unexpected message %d", type).WithKind(ErrorKind::kProtocol);
      // Replies come in the order of the requests, so the oldest time belongs to this one.
      const auto round_trip = std::chrono::steady_clock::now() - requests_sent_.front();
      requests_sent_.pop_front();
      // Keeps the shortest time seen, as a longer one includes queueing: after 40 ms, an answer
      // that took 90 ms changes nothing.
      round_trip_ = std::min(round_trip_, round_trip);
      return Ok();
    }
    case msg::kChannelOpen: return OnChannelOpen(message);
    case msg::kChannelOpenConfirmation: {
      ChannelOpenConfirmationMessage confirm;
      if (!ParseChannelOpenConfirmation(message, confirm))
        return Error(ErrorKind::kProtocol, "ssh: malformed CHANNEL_OPEN_CONFIRMATION");
      ChannelState* state = Find(confirm.recipient);
      // The phase test also refuses a second confirmation, which would otherwise replace the ids
      // and windows of a channel in use.
      if (!state || state->phase != ChannelState::Phase::kOpening) {
        return Errorf("ssh: confirmation for unknown channel %d", confirm.recipient).WithKind(ErrorKind::kProtocol);
      }
      if (confirm.max_packet == 0) return Error(ErrorKind::kProtocol, "ssh: the server allows no channel data");
      state->remote_id = confirm.sender;
      state->send_window = confirm.initial_window;
      state->max_packet = confirm.max_packet;
      // Set after the other fields, so an open channel has its remote id and send limits in place.
      state->phase = ChannelState::Phase::kOpen;
      state->writable.Notify();
      return Ok();
    }
    case msg::kChannelOpenFailure: {
      ChannelOpenFailureMessage failure;
      if (!ParseChannelOpenFailure(message, failure))
        return Error(ErrorKind::kProtocol, "ssh: malformed CHANNEL_OPEN_FAILURE");
      ChannelState* state = Find(failure.recipient);
      if (!state || state->phase != ChannelState::Phase::kOpening) {
        return Errorf("ssh: open failure for unknown channel %d", failure.recipient).WithKind(ErrorKind::kProtocol);
      }
      state->phase = ChannelState::Phase::kRejected;
      state->open_error =
          Errorf("ssh: the server rejected the channel (reason %d): %s", failure.reason, Printable(failure.description))
              .WithKind(ErrorKind::kChannelRejected);
      // Must come before Release, which drops the map's reference to the state.
      state->writable.Notify();
      Release(failure.recipient);
      return Ok();
    }
    case msg::kChannelWindowAdjust: {
      ChannelWindowAdjustMessage adjust;
      if (!ParseChannelWindowAdjust(message, adjust))
        return Error(ErrorKind::kProtocol, "ssh: malformed CHANNEL_WINDOW_ADJUST");
      ChannelState* state = Find(adjust.recipient);
      if (!state || state->phase != ChannelState::Phase::kOpen) {
        return Errorf("ssh: window adjustment for unknown channel %d", adjust.recipient).WithKind(ErrorKind::kProtocol);
      }
      // RFC 4254 section 5.2: a window never exceeds 2^32 - 1.
      if (state->send_window + adjust.bytes > UINT32_MAX)
        return Error(ErrorKind::kProtocol, "ssh: the server's window overflows");
      // The sum is taken in 64 bits, so the check above sees the true value: 4294967295 plus 1
      // gives 4294967296 and is refused instead of wrapping to 0.
      state->send_window += adjust.bytes;
      state->writable.Notify();
      return Ok();
    }
    case msg::kChannelData:
    case msg::kChannelExtendedData: return OnChannelData(message);
    case msg::kChannelEof: {
      uint32_t recipient = 0;
      if (!ParseChannelRecipientOnly(message, recipient))
        return Error(ErrorKind::kProtocol, "ssh: malformed CHANNEL_EOF");
      ChannelState* state = Find(recipient);
      if (!state || state->phase != ChannelState::Phase::kOpen)
        return Errorf("ssh: EOF for unknown channel %d", recipient).WithKind(ErrorKind::kProtocol);
      // Data that arrived earlier stays available to the reader. From now on further data is a
      // protocol error and no window is returned.
      state->eof_received = true;
      state->readable.Notify();
      return Ok();
    }
    case msg::kChannelClose: {
      uint32_t recipient = 0;
      if (!ParseChannelRecipientOnly(message, recipient))
        return Error(ErrorKind::kProtocol, "ssh: malformed CHANNEL_CLOSE");
      return OnChannelClose(recipient);
    }
    case msg::kChannelRequest: {
      ChannelRequestMessage request;
      if (!ParseChannelRequest(message, request)) return Error(ErrorKind::kProtocol, "ssh: malformed CHANNEL_REQUEST");
      ChannelState* state = Find(request.recipient);
      if (!state || state->phase != ChannelState::Phase::kOpen) {
        return Errorf("ssh: request for unknown channel %d", request.recipient).WithKind(ErrorKind::kProtocol);
      }
      // Channel requests from the server are refused if they want an answer and otherwise ignored.
      // After our CLOSE nothing more may be sent on the channel, not even the refusal.
      if (request.want_reply && !state->close_sent) return SendSmall({state->remote_id}, msg::kChannelFailure);
      return Ok();
    }
    default: break;
  }
  // Replies to requests we never make, and authentication messages after authentication.
  if (type < msg::kChannelFailure + 1) return Errorf("ssh: unexpected message %d", type).WithKind(ErrorKind::kProtocol);
  // Types above CHANNEL_FAILURE, which is 100, are unknown here. RFC 4253 asks for an
  // UNIMPLEMENTED reply to such messages, and the connection goes on.
  transport_->SendUnimplemented();
  return Ok();
}

// Queues the open for the application. A full queue, a lack of room or a zero packet size, with
// which we could not send any data, refuses just this channel and keeps the connection.
Result<> Connection::OnChannelOpen(std::span<const uint8_t> message) {
  ChannelOpenMessage open;
  if (!ParseChannelOpen(message, open)) return Error(ErrorKind::kProtocol, "ssh: malformed CHANNEL_OPEN");
  if (incoming_.size() >= kMaxPendingIncoming || !RoomForChannel()) {
    RejectIncoming(open.sender, kOpenResourceShortage, "too many channels");
    return Ok();
  }
  if (open.max_packet == 0) {
    RejectIncoming(open.sender, kOpenConnectFailed, "zero maximum packet size");
    return Ok();
  }
  // The type and extra data are copied into strings, because the entry stays in the queue after
  // this message has been handled.
  incoming_.push_back(PendingOpen{std::string(open.type), std::string(AsText(open.extra)), open.sender,
                                  open.initial_window, open.max_packet});
  incoming_ready_.Notify();
  return Ok();
}

Result<> Connection::OnChannelData(std::span<const uint8_t> message) {
  ChannelDataMessage data;
  if (!ParseChannelData(message, data)) return Error(ErrorKind::kProtocol, "ssh: malformed CHANNEL_DATA");
  ChannelState* state = Find(data.recipient);
  if (!state || state->phase != ChannelState::Phase::kOpen) {
    return Errorf("ssh: data for unknown channel %d", data.recipient).WithKind(ErrorKind::kProtocol);
  }
  if (data.data.size() > kChannelMaxPacket)
    return Error(ErrorKind::kProtocol, "ssh: channel data exceeds the maximum packet size");
  if (data.data.size() > state->receive_window)
    return Error(ErrorKind::kProtocol, "ssh: the server overran the channel window");
  if (state->eof_received || state->close_received) return Error(ErrorKind::kProtocol, "ssh: channel data after EOF");
  // The check above has shown that the size fits the window, so neither the cast nor the
  // subtraction can lose anything. Data that is thrown away below uses up window as well, since
  // the server counted it when sending.
  state->receive_window -= static_cast<uint32_t>(data.data.size());
  if (state->closed_locally || message[0] == msg::kChannelExtendedData) {
    // Nobody reads it: count it as consumed at once.
    state->consumed_unreturned += static_cast<uint32_t>(data.data.size());
    MaybeReturnWindow(*state);
    return Ok();
  }
  // Passed on but not yet counted as consumed: that waits until the application has read it, so a
  // slow reader holds the server back.
  state->Deliver(data.data.data(), data.data.size());
  state->readable.Notify();
  return Ok();
}

// Completes the exchange of CLOSE messages from either side. If ours went out first, this is the
// answer that OnCloseSent counted on; otherwise ours is sent now, and the channel never enters
// that count.
Result<> Connection::OnChannelClose(uint32_t local_id) {
  ChannelState* state = Find(local_id);
  if (!state || state->phase != ChannelState::Phase::kOpen)
    return Errorf("ssh: CLOSE for unknown channel %d", local_id).WithKind(ErrorKind::kProtocol);
  state->close_received = true;
  if (state->close_sent) {
    --awaiting_close_;
  } else {
    state->close_sent = true;
    if (Result<> st = SendSmall({state->remote_id}, msg::kChannelClose); !st.ok()) return st;
  }
  state->readable.Notify();
  state->writable.Notify();
  // Both flags are set by now, so this removes the channel. It follows the notifications because
  // the state may be gone afterwards.
  ReleaseIfDone(*state);
  return Ok();
}

}  // namespace qb::ssh
