#include "ws_relay.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "bench_support.h"
#include "common/no_throw.h"
#include "tunnel/websocket_dial.h"
#include "tunnel/ws_frame.h"

namespace qb::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = tunnel::ws;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// As the platform answers: the subprotocol the client offers.
constexpr const char* kSubprotocol = "quorbit-v0.1";
constexpr size_t kChunk = 64 * 1024;

void ShutdownSend(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The client's messages, unmasked, as one byte stream to the upstream: what one read brought is
// written in one gathered write. A close frame or a protocol error ends it.
asio::awaitable<void> ToUpstream(tcp::socket& client, tcp::socket& upstream, std::vector<uint8_t> in, size_t end) {
  ws::FrameDecoder decoder(ws::FrameSource::kClient);
  std::vector<asio::const_buffer> payloads;
  size_t begin = 0;
  for (;;) {
    payloads.clear();
    bool closed = false;
    while (!closed) {
      if (decoder.payload_left() > 0) {
        if (begin == end) break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(end - begin, decoder.payload_left()));
        decoder.Unmask(std::span<uint8_t>(in.data() + begin, n));
        decoder.Consume(n);
        payloads.emplace_back(in.data() + begin, n);
        begin += n;
        continue;
      }
      const ws::FrameDecoder::Outcome o = decoder.Decode(std::span<const uint8_t>(in.data() + begin, end - begin));
      if (o.kind == ws::FrameDecoder::Kind::kNeedMore) break;
      closed = o.kind == ws::FrameDecoder::Kind::kError ||
               (o.kind == ws::FrameDecoder::Kind::kControl && o.opcode == ws::Opcode::kClose);
      begin += o.consumed;  // pings and pongs carry nothing for the upstream
    }
    if (!payloads.empty()) {
      auto [ec, n] = co_await asio::async_write(upstream, payloads, kNoThrow);
      if (ec) break;
    }
    if (closed) break;
    // What is left is the start of a frame: keep it and read behind it.
    std::memmove(in.data(), in.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    auto [ec, n] = co_await client.async_read_some(asio::buffer(in.data() + end, in.size() - end), kNoThrow);
    if (ec) break;
    end += n;
  }
  ShutdownSend(upstream);
}

// The upstream's bytes back to the client as one binary message per read, header and payload in
// one write.
asio::awaitable<void> FromUpstream(tcp::socket& client, tcp::socket& upstream) {
  std::vector<uint8_t> chunk(kChunk);
  std::array<uint8_t, ws::kMaxHeaderSize> header;
  for (;;) {
    auto [ec, n] = co_await upstream.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) break;
    const size_t header_size = ws::WriteFrameHeader(ws::Opcode::kBinary, n, nullptr, header.data());
    const std::array<asio::const_buffer, 2> frame{asio::buffer(header.data(), header_size),
                                                  asio::buffer(chunk.data(), n)};
    auto [wec, w] = co_await asio::async_write(client, frame, kNoThrow);
    if (wec) break;
  }
  boost::system::error_code ignored;
  client.close(ignored);
}

asio::awaitable<void> Serve(tcp::socket client, int upstream_port) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [rec, r] = co_await http::async_read(client, buffer, request, kNoThrow);
  if (rec || request[http::field::sec_websocket_key].empty()) co_return;
  http::response<http::empty_body> answer(http::status::switching_protocols, request.version());
  answer.set(http::field::upgrade, "websocket");
  answer.set(http::field::connection, "Upgrade");
  answer.set(http::field::sec_websocket_accept, tunnel::WebSocketAcceptFor(request[http::field::sec_websocket_key]));
  answer.set(http::field::sec_websocket_protocol, kSubprotocol);
  auto [aec, a] = co_await http::async_write(client, answer, kNoThrow);
  if (aec) co_return;
  tcp::socket upstream(client.get_executor());
  auto [cec] = co_await upstream.async_connect(
      {asio::ip::address_v4::loopback(), static_cast<unsigned short>(upstream_port)}, kNoThrow);
  if (cec) co_return;
  upstream.set_option(tcp::no_delay(true));
  client.set_option(tcp::no_delay(true));
  // Frames the client sent right behind its request are already in the parser's buffer.
  std::vector<uint8_t> in(4 * kChunk);
  const size_t already = std::min(buffer.size(), in.size());
  asio::buffer_copy(asio::buffer(in.data(), already), buffer.data());
  co_await (ToUpstream(client, upstream, std::move(in), already) && FromUpstream(client, upstream));
}

}  // namespace

struct WebSocketRelay::State {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::thread thread;
};

WebSocketRelay::WebSocketRelay(int upstream_port) : state_(std::make_unique<State>()) {
  asio::co_spawn(state_->io,
                 AcceptEach(state_->acceptor,
                            [upstream_port](tcp::socket client) { return Serve(std::move(client), upstream_port); }),
                 asio::detached);
  state_->thread = std::thread([this] { state_->io.run(); });
  pthread_setname_np(state_->thread.native_handle(), "ws-relay");  // for profilers
}

WebSocketRelay::~WebSocketRelay() {
  state_->io.stop();
  state_->thread.join();
}

int WebSocketRelay::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace qb::bench
