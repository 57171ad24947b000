#include "ssh/transport.h"

#include "net/log_if_thrown.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>

#include "common/go_format.h"

namespace qb::ssh {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// RFC 4253 section 4.2 lets the server send other lines before its version line.
constexpr size_t kMaxPreambleLines = 1024;
constexpr size_t kMaxPreambleLineLength = 1024;
constexpr size_t kMaxVersionLength = 253;  // 255 with CR LF
// RFC 4344 section 3.1: rekey long before the sequence numbers could repeat.
constexpr uint64_t kRekeyAfterPackets = 1ull << 31;
constexpr auto kDisconnectFlushTime = std::chrono::seconds(2);

bool IsKexMessage(uint8_t type) { return type >= msg::kKexInit && type <= 49; }

}  // namespace

Transport::Transport(std::unique_ptr<net::ByteStream> stream, TransportConfig config)
    : stream_(std::move(stream)),
      executor_(stream_->get_executor()),
      config_(std::move(config)),
      in_(kReadChunk),
      out_ready_(executor_),
      send_space_(executor_),
      close_timer_(executor_) {}

Transport::~Transport() {
  if (!stream_closed_) stream_->Close();
}

asio::awaitable<Result<>> Transport::Start() {
  writer_running_ = true;
  asio::co_spawn(executor_, RunWriter(shared_from_this()),
                 net::LogIfThrown("ssh transport writer",
                                  [self = shared_from_this()] { self->Close(Error("ssh: the writer failed")); }));

  if (Result<> st = co_await ExchangeVersions(); !st.ok()) {
    Fail(st.error(), 0);
    co_return st;
  }
  if (Result<> st = SendKexInit(); !st.ok()) co_return st;

  // Strict key exchange requires the server's KEXINIT to be its first packet; whether the
  // server is strict is known only once that KEXINIT is read.
  bool first_packet_was_kexinit = true;
  for (;;) {
    Result<ByteSpan> packet = co_await ReadPacket();
    if (!packet) co_return packet.error();
    if (packet->empty()) {
      Error e("ssh: the server closed the connection before the key exchange");
      Fail(e, 0);
      co_return e;
    }
    const uint8_t type = (*packet)[0];
    if (type == msg::kKexInit) {
      if (!first_packet_was_kexinit) {
        KexInitMessage server;
        if (ParseKexInit(*packet, server) && NameListContains(server.kex(), kStrictKexServer)) {
          Error e(ErrorKind::kProtocol,
                  "ssh: strict key exchange violated: a message came before the server's KEXINIT");
          Fail(e, disconnect::kProtocolError);
          co_return e;
        }
      }
      co_return co_await RunKeyExchange(*packet);
    }
    if (type == msg::kIgnore || type == msg::kDebug || type == msg::kUnimplemented) {
      first_packet_was_kexinit = false;
      continue;
    }
    if (type == msg::kDisconnect) co_return Disconnected(*packet);
    Error e = Errorf("ssh: unexpected message %d before the key exchange", type).WithKind(ErrorKind::kProtocol);
    Fail(e, disconnect::kProtocolError);
    co_return e;
  }
}

Error Transport::Disconnected(ByteSpan packet) {
  DisconnectMessage d;
  Error e = ParseDisconnect(packet, d)
                ? Errorf("ssh: disconnected by the server (reason %d): %s", d.reason, Printable(d.description))
                      .WithKind(ErrorKind::kClosed)
                : Error(ErrorKind::kClosed, "ssh: disconnected by the server");
  Fail(e, 0);
  return e;
}

asio::awaitable<Result<>> Transport::ExchangeVersions() {
  std::string line = config_.client_version + "\r\n";
  out_.insert(out_.end(), line.begin(), line.end());
  out_ready_.Notify();

  for (size_t lines = 0; lines <= kMaxPreambleLines;) {
    const uint8_t* begin = in_.data() + in_begin_;
    const uint8_t* end = in_.data() + in_end_;
    const uint8_t* newline = std::find(begin, end, uint8_t{'\n'});
    if (newline == end) {
      if (static_cast<size_t>(end - begin) > kMaxPreambleLineLength) {
        co_return Error(ErrorKind::kProtocol, "ssh: the server's version line is too long");
      }
      std::memmove(in_.data(), begin, end - begin);
      in_end_ -= in_begin_;
      in_begin_ = 0;
      auto [ec, n] = co_await stream_->ReadSome(asio::buffer(in_.data() + in_end_, in_.size() - in_end_));
      if (ec) co_return Errorf("ssh: version exchange failed: %s", ec.message()).WithKind(ErrorKind::kClosed);
      in_end_ += n;
      continue;
    }
    std::string_view text(reinterpret_cast<const char*>(begin), newline - begin);
    in_begin_ += text.size() + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.starts_with("SSH-")) {
      if (text.size() > kMaxVersionLength || text.find('\0') != std::string_view::npos) {
        co_return Error(ErrorKind::kProtocol, "ssh: malformed server version line");
      }
      server_version_.assign(text);
      co_return Ok();
    }
    ++lines;
  }
  co_return Error(ErrorKind::kProtocol, "ssh: no version line from the server");
}

Result<> Transport::SendKexInit() {
  client_kexinit_ = BuildClientKexInit();
  kex_in_progress_ = true;
  ByteSpan payload(client_kexinit_);
  return Queue(std::span<const ByteSpan>(&payload, 1));
}

asio::awaitable<Result<ByteSpan>> Transport::ReadPacket() {
  for (;;) {
    if (ended_) co_return cause_ ? *cause_ : Error(ErrorKind::kClosed, "ssh: connection closed");
    PacketDecoder::Outcome o = decoder_.Decode(std::span<uint8_t>(in_.data() + in_begin_, in_end_ - in_begin_));
    if (o.kind == PacketDecoder::Kind::kPacket) {
      in_begin_ += o.consumed;
      CountReceived(o.consumed);
      co_return o.payload;
    }
    if (o.kind == PacketDecoder::Kind::kError) {
      Error e = Errorf("ssh: %s", o.error).WithKind(ErrorKind::kProtocol);
      Fail(e, o.reason);
      co_return e;
    }
    // Make room for the rest of the packet and a read of useful size.
    const size_t have = in_end_ - in_begin_;
    if (in_begin_ > 0 && in_.size() - in_end_ < std::max(o.needed - std::min(o.needed, have), kReadChunk / 4)) {
      std::memmove(in_.data(), in_.data() + in_begin_, have);
      in_begin_ = 0;
      in_end_ = have;
    }
    if (in_.size() < o.needed) in_.resize(o.needed + kReadChunk);
    auto [ec, n] = co_await stream_->ReadSome(asio::buffer(in_.data() + in_end_, in_.size() - in_end_));
    if (ended_) co_return cause_ ? *cause_ : Error(ErrorKind::kClosed, "ssh: connection closed");
    if (ec == asio::error::eof && have == 0) {
      Close(std::nullopt);
      co_return ByteSpan();
    }
    if (ec) {
      Error e = ec == asio::error::eof
                    ? Error(ErrorKind::kClosed, "ssh: the connection ended in the middle of a packet")
                    : Errorf("ssh: connection lost: %s", ec.message()).WithKind(ErrorKind::kClosed);
      Fail(e, 0);
      co_return e;
    }
    in_end_ += n;
  }
}

asio::awaitable<Result<ByteSpan>> Transport::ReadMessage() {
  for (;;) {
    Result<ByteSpan> packet = co_await ReadPacket();
    if (!packet || packet->empty()) co_return packet;
    const uint8_t type = (*packet)[0];
    switch (type) {
      case msg::kDisconnect: co_return Disconnected(*packet);
      case msg::kIgnore:
      case msg::kDebug:
      case msg::kUnimplemented:
      case msg::kExtInfo: continue;
      case msg::kKexInit:
        if (Result<> st = co_await RunKeyExchange(*packet); !st.ok()) co_return st.error();
        continue;
      case msg::kServiceAccept: co_return packet;
      default: break;
    }
    if (type >= msg::kUserauthRequest) co_return packet;
    if (type > msg::kExtInfo && type < msg::kKexInit) {
      SendUnimplemented();
      continue;
    }
    Error e = Errorf("ssh: unexpected message %d", type).WithKind(ErrorKind::kProtocol);
    Fail(e, disconnect::kProtocolError);
    co_return e;
  }
}

asio::awaitable<Result<>> Transport::RunKeyExchange(ByteSpan server_kexinit_view) {
  const bool first = !first_kex_done_;
  // The packet buffer is reused by the reads below.
  const std::vector<uint8_t> server_kexinit(server_kexinit_view.begin(), server_kexinit_view.end());
  if (!kex_in_progress_) {
    if (Result<> st = SendKexInit(); !st.ok()) co_return st;
  }
  KexInitMessage server;
  if (!ParseKexInit(server_kexinit, server))
    co_return Fail(Error(ErrorKind::kProtocol, "ssh: malformed KEXINIT"), disconnect::kProtocolError);
  Result<NegotiatedAlgorithms> negotiated = Negotiate(server);
  if (!negotiated) co_return Fail(negotiated.error(), disconnect::kKeyExchangeFailed);
  const NegotiatedAlgorithms& algs = *negotiated;
  if (first) strict_kex_ = algs.strict;
  const bool strict_now = strict_kex_ && first;

  Result<std::unique_ptr<KeyAgreement>> agreement = StartKeyAgreement(*algs.kex);
  if (!agreement) co_return Fail(agreement.error(), disconnect::kKeyExchangeFailed);
  {
    std::vector<uint8_t> init;
    WireWriter w(init);
    w.Byte(msg::kKexInitMethod);
    (*agreement)->WriteClientPublic(w);
    ByteSpan payload(init);
    if (Result<> st = Queue(std::span<const ByteSpan>(&payload, 1)); !st.ok()) co_return st;
  }

  // After its KEXINIT the server sends only key-exchange messages until its NEWKEYS; strict key
  // exchange forbids even IGNORE and DEBUG in the first exchange.
  auto next_kex_message = [this, strict_now]() -> asio::awaitable<Result<ByteSpan>> {
    for (;;) {
      Result<ByteSpan> packet = co_await ReadPacket();
      if (!packet) co_return packet;
      if (packet->empty())
        co_return Fail(Error(ErrorKind::kClosed, "ssh: the server closed the connection during the key exchange"), 0);
      const uint8_t type = (*packet)[0];
      if (type == msg::kDisconnect) co_return Disconnected(*packet);
      if (IsKexMessage(type) && type != msg::kKexInit) co_return packet;
      if (!strict_now && (type == msg::kIgnore || type == msg::kDebug || type == msg::kUnimplemented)) continue;
      co_return Fail(Errorf(strict_now ? "ssh: unexpected message %d during strict key exchange"
                                       : "ssh: unexpected message %d during key exchange",
                            type)
                         .WithKind(ErrorKind::kProtocol),
                     disconnect::kProtocolError);
    }
  };

  if (algs.ignore_guessed_packet) {
    Result<ByteSpan> guess = co_await next_kex_message();
    if (!guess) co_return guess.error();
  }
  Result<ByteSpan> reply_packet = co_await next_kex_message();
  if (!reply_packet) co_return reply_packet.error();
  KexReplyMessage reply;
  if (!ParseKexReply(*reply_packet, reply)) {
    co_return Fail(Error(ErrorKind::kProtocol, "ssh: malformed key exchange reply"), disconnect::kProtocolError);
  }

  SecretBytes shared_secret;
  if (Result<> st = (*agreement)->Agree(reply.server_public, shared_secret); !st.ok()) {
    co_return Fail(st.error(), disconnect::kKeyExchangeFailed);
  }
  ExchangeHashInput hash_input{config_.client_version, server_version_,     client_kexinit_, server_kexinit,
                               reply.host_key,         reply.server_public, &shared_secret};
  const std::vector<uint8_t> hash = ComputeExchangeHash(*algs.kex, **agreement, hash_input);
  if (hash.empty()) co_return Fail(Error("ssh: cannot compute the exchange hash"), disconnect::kKeyExchangeFailed);
  if (Result<> st = VerifyHostKeySignature(*algs.host_key, reply.host_key, reply.signature, hash); !st.ok()) {
    co_return Fail(st.error(), disconnect::kHostKeyNotVerifiable);
  }
  if (first) {
    if (config_.verify_host_key) {
      if (Result<> st = config_.verify_host_key(reply.host_key); !st.ok())
        co_return Fail(st.error(), disconnect::kHostKeyNotVerifiable);
    }
    first_host_key_.assign(reply.host_key.begin(), reply.host_key.end());
    session_id_ = hash;
  } else if (!std::equal(reply.host_key.begin(), reply.host_key.end(), first_host_key_.begin(),
                         first_host_key_.end())) {
    co_return Fail(Error("ssh: the server changed its host key during a key re-exchange"),
                   disconnect::kHostKeyNotVerifiable);
  }

  auto derive = [&](char letter, size_t size) {
    return DeriveKey(*algs.kex, shared_secret, hash, letter, session_id_, size);
  };
  const size_t mac_c2s = algs.mac_c2s ? algs.mac_c2s->key_size : 0;
  const size_t mac_s2c = algs.mac_s2c ? algs.mac_s2c->key_size : 0;
  std::unique_ptr<PacketProtection> c2s =
      MakePacketProtection(*algs.cipher_c2s, algs.mac_c2s, true, derive('C', algs.cipher_c2s->key_size),
                           derive('A', algs.cipher_c2s->iv_size), derive('E', mac_c2s));
  std::unique_ptr<PacketProtection> s2c =
      MakePacketProtection(*algs.cipher_s2c, algs.mac_s2c, false, derive('D', algs.cipher_s2c->key_size),
                           derive('B', algs.cipher_s2c->iv_size), derive('F', mac_s2c));
  if (!c2s || !s2c) co_return Fail(Error("ssh: cannot set up the negotiated ciphers"), disconnect::kKeyExchangeFailed);

  const uint8_t newkeys = msg::kNewKeys;
  ByteSpan newkeys_payload(&newkeys, 1);
  if (Result<> st = Queue(std::span<const ByteSpan>(&newkeys_payload, 1)); !st.ok()) co_return st;
  encoder_.SetProtection(std::move(c2s));
  if (strict_kex_) encoder_.ResetSequence();
  // Counted from here, so that the held-back messages do not start another exchange at once.
  sent_since_kex_ = 0;
  received_since_kex_ = 0;
  packets_since_kex_ = 0;
  kex_in_progress_ = false;
  FlushHeld();

  Result<ByteSpan> server_newkeys = co_await next_kex_message();
  if (!server_newkeys) co_return server_newkeys.error();
  if ((*server_newkeys)[0] != msg::kNewKeys || server_newkeys->size() != 1) {
    co_return Fail(Errorf("ssh: expected NEWKEYS, got message %d", (*server_newkeys)[0]).WithKind(ErrorKind::kProtocol),
                   disconnect::kProtocolError);
  }
  decoder_.SetProtection(std::move(s2c));
  if (strict_kex_) decoder_.ResetSequence();

  first_kex_done_ = true;
  ++key_exchanges_;
  send_space_.Notify();
  co_return Ok();
}

Result<> Transport::Send(std::span<const ByteSpan> pieces) {
  if (ended_) return cause_ ? *cause_ : Error(ErrorKind::kClosed, "ssh: connection closed");
  uint8_t type = 0;
  for (const auto& piece : pieces) {
    if (!piece.empty()) {
      type = piece[0];
      break;
    }
  }
  if (QueuedBytes() > kSendHardLimit) {
    Error e("ssh: the server does not read what is sent to it");
    Fail(e, disconnect::kByApplication);
    return e;
  }
  if (kex_in_progress_ && type >= msg::kUserauthRequest) {
    size_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    const size_t start = held_.size();
    held_.resize(start + 4 + size);
    StoreBigEndian32(held_.data() + start, static_cast<uint32_t>(size));
    size_t at = start + 4;
    for (const auto& piece : pieces) {
      if (!piece.empty()) std::memcpy(held_.data() + at, piece.data(), piece.size());
      at += piece.size();
    }
    return Ok();
  }
  return Queue(pieces);
}

void Transport::SendUnimplemented() {
  uint8_t payload[5] = {msg::kUnimplemented};
  StoreBigEndian32(payload + 1, decoder_.last_sequence());
  (void)Send(ByteSpan(payload, sizeof payload));
}

Result<> Transport::Queue(std::span<const ByteSpan> pieces) {
  const size_t before = out_.size();
  if (!encoder_.Encode(pieces, out_)) {
    out_.resize(before);
    Error e("ssh: cannot encrypt a packet");
    Fail(e, 0);
    return e;
  }
  out_ready_.Notify();
  CountSent(out_.size() - before);
  return Ok();
}

void Transport::FlushHeld() {
  size_t at = 0;
  while (at + 4 <= held_.size() && !ended_) {
    const uint32_t size = LoadBigEndian32(held_.data() + at);
    ByteSpan payload(held_.data() + at + 4, size);
    at += 4 + size;
    if (!Queue(std::span<const ByteSpan>(&payload, 1)).ok()) break;
    // A re-exchange started by that very message holds the rest back again.
    if (kex_in_progress_) {
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(at));
      return;
    }
  }
  held_.clear();
}

void Transport::CountSent(size_t bytes) {
  sent_since_kex_ += bytes;
  ++packets_since_kex_;
  if (first_kex_done_ && !kex_in_progress_ && !ended_ &&
      (sent_since_kex_ >= config_.rekey_after_bytes || packets_since_kex_ >= kRekeyAfterPackets)) {
    (void)SendKexInit();
  }
}

void Transport::CountReceived(size_t bytes) {
  received_since_kex_ += bytes;
  ++packets_since_kex_;
  ++packets_received_;
  if (first_kex_done_ && !kex_in_progress_ && !ended_ &&
      (received_since_kex_ >= config_.rekey_after_bytes || packets_since_kex_ >= kRekeyAfterPackets)) {
    (void)SendKexInit();
  }
}

asio::awaitable<void> Transport::WaitForSendSpace() {
  while (!HasSendSpace()) co_await send_space_.Wait();
}

asio::awaitable<void> Transport::RunWriter(std::shared_ptr<Transport> /*keeps it alive*/) {
  for (;;) {
    if (out_.empty()) {
      if (ended_) break;
      co_await out_ready_.Wait();
      continue;
    }
    std::swap(out_, writing_);
    auto [ec, n] = co_await stream_->Write(asio::buffer(writing_));
    writing_.clear();
    send_space_.Notify();
    if (ec) {
      if (!ended_) Fail(Errorf("ssh: connection lost: %s", ec.message()).WithKind(ErrorKind::kClosed), 0);
      break;
    }
  }
  writer_running_ = false;
  CloseStream();
}

void Transport::CloseStream() {
  close_timer_.cancel();
  if (stream_closed_) return;
  stream_closed_ = true;
  stream_->Close();
}

Error Transport::Fail(const Error& cause, uint32_t reason) {
  if (ended_) return cause_ ? *cause_ : cause;
  ended_ = true;
  cause_ = cause;
  if (reason != 0 && !stream_closed_) {
    std::vector<uint8_t> payload;
    WireWriter w(payload);
    w.Byte(msg::kDisconnect);
    w.Uint32(reason);
    w.String(cause.text());
    w.String("");
    ByteSpan view(payload);
    (void)Queue(std::span<const ByteSpan>(&view, 1));
  }
  out_ready_.Notify();
  send_space_.Notify();
  if (!writer_running_) {
    CloseStream();
    return cause;
  }
  // Give the writer a moment to deliver the DISCONNECT; a peer that does not read cannot hold
  // the connection open.
  close_timer_.expires_after(kDisconnectFlushTime);
  close_timer_.async_wait([self = shared_from_this()](const net::error_code& ec) {
    if (!ec) self->CloseStream();
  });
  return cause;
}

void Transport::Close(const std::optional<Error>& cause) {
  if (!ended_) {
    ended_ = true;
    cause_ = cause;
  }
  out_.clear();
  out_ready_.Notify();
  send_space_.Notify();
  CloseStream();
}

}  // namespace qb::ssh
