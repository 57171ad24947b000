#include "ws_relay.h"

#include <pthread.h>

#include <array>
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
#include <boost/beast/websocket.hpp>

#include "common/no_throw.h"

namespace qb::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// As the platform answers: the subprotocol the client offers.
constexpr const char* kSubprotocol = "quorbit-v0.1";
constexpr size_t kChunk = 64 * 1024;

using WebSocket = websocket::stream<tcp::socket>;

asio::awaitable<void> ToUpstream(WebSocket& ws, tcp::socket& upstream) {
  std::vector<uint8_t> chunk(kChunk);
  for (;;) {
    auto [ec, n] = co_await ws.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(upstream, asio::buffer(chunk.data(), n), kNoThrow);
    if (wec) break;
  }
  boost::system::error_code ignored;
  upstream.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> FromUpstream(WebSocket& ws, tcp::socket& upstream) {
  std::vector<uint8_t> chunk(kChunk);
  for (;;) {
    auto [ec, n] = co_await upstream.async_read_some(asio::buffer(chunk), kNoThrow);
    if (ec) break;
    auto [wec, w] = co_await ws.async_write(asio::buffer(chunk.data(), n), kNoThrow);
    if (wec) break;
  }
  boost::system::error_code ignored;
  ws.next_layer().close(ignored);
}

asio::awaitable<void> Serve(tcp::socket client, int upstream_port) {
  WebSocket ws(std::move(client));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [rec, r] = co_await http::async_read(ws.next_layer(), buffer, request, kNoThrow);
  if (rec) co_return;
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.set(http::field::sec_websocket_protocol, kSubprotocol); }));
  auto [aec] = co_await ws.async_accept(request, kNoThrow);
  if (aec) co_return;
  ws.binary(true);
  // One frame per message, as the platform writes them.
  ws.auto_fragment(false);
  tcp::socket upstream(ws.get_executor());
  auto [cec] = co_await upstream.async_connect(
      {asio::ip::address_v4::loopback(), static_cast<unsigned short>(upstream_port)}, kNoThrow);
  if (cec) co_return;
  upstream.set_option(tcp::no_delay(true));
  ws.next_layer().set_option(tcp::no_delay(true));
  co_await (ToUpstream(ws, upstream) && FromUpstream(ws, upstream));
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor, int upstream_port) {
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) asio::co_spawn(acceptor.get_executor(), Serve(std::move(client), upstream_port), asio::detached);
  }
}

}  // namespace

struct WebSocketRelay::State {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::thread thread;
};

WebSocketRelay::WebSocketRelay(int upstream_port) : state_(std::make_unique<State>()) {
  asio::co_spawn(state_->io, Accept(state_->acceptor, upstream_port), asio::detached);
  state_->thread = std::thread([this] { state_->io.run(); });
  pthread_setname_np(state_->thread.native_handle(), "ws-relay");  // for profilers
}

WebSocketRelay::~WebSocketRelay() {
  state_->io.stop();
  state_->thread.join();
}

int WebSocketRelay::port() const { return state_->acceptor.local_endpoint().port(); }

}  // namespace qb::bench
