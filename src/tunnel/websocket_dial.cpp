#include "tunnel/websocket_dial.h"

#include <array>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/duration.h"
#include "log/format.h"
#include "net/dialer.h"
#include "net/tls_roots.h"
#include "platform/version.h"

namespace qb::tunnel {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Enough for what the SSH client queues before it waits for the network.
constexpr size_t kWriteBufferBytes = 256 * 1024;

struct Target {
  bool tls = false;
  std::string host;         // without brackets; for the connection, SNI and the certificate check
  uint16_t port = 0;
  std::string host_header;  // as in the URL: host, and the port when the URL has one
  std::string path;         // path and query
  std::string display;      // the URL for error texts
};

Result<Target> ParseTarget(const std::string& text) {
  const Error malformed("malformed ws or wss URL");
  auto parsed = urls::parse_uri(text);
  if (!parsed) return malformed;
  const urls::url_view& u = *parsed;
  Target t;
  if (u.scheme_id() == urls::scheme::wss) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::ws) {
    return malformed;
  }
  t.host = u.host_address();
  if (t.host.empty()) return malformed;
  t.port = u.has_port() ? u.port_number() : (t.tls ? 443 : 80);
  if (t.port == 0) return Error(Sprintf("invalid port in %s", text));
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  t.display = Sprintf("%s://%s%s", std::string(u.scheme()), t.host_header, t.path);
  return t;
}

template <class NextLayer>
class BeastConnection final : public WebSocketConnection {
 public:
  template <class... Args>
  explicit BeastConnection(std::shared_ptr<ssl::context> tls, Args&&... args)
      : tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {}

  websocket::stream<NextLayer>& ws() { return ws_; }
  void RecordEndpoints() {
    error_code ignored;
    remote_ = beast::get_lowest_layer(ws_).socket().remote_endpoint(ignored);
    local_ = beast::get_lowest_layer(ws_).socket().local_endpoint(ignored);
  }

  asio::any_io_executor get_executor() override { return ws_.get_executor(); }

  asio::awaitable<ReadResult> ReadSome(asio::mutable_buffer buffer) override {
    auto [ec, n] = co_await ws_.async_read_some(buffer, kNoThrow);
    co_return ReadResult{ec, n, ws_.got_binary(), ws_.is_message_done()};
  }

  asio::awaitable<error_code> WriteBinary(asio::const_buffer payload) override {
    auto [ec, n] = co_await ws_.async_write(payload, kNoThrow);
    co_return ec;
  }

  void Close() override {
    auto& tcp_stream = beast::get_lowest_layer(ws_);
    error_code ignored;
    tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_stream.close();
  }

  tcp::endpoint RemoteEndpoint() const override { return remote_; }
  tcp::endpoint LocalEndpoint() const override { return local_; }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the TLS stream in ws_, which refers to it
  websocket::stream<NextLayer> ws_;
  tcp::endpoint remote_;
  tcp::endpoint local_;
};

bool IsHandshakeHeader(std::string_view name) {
  for (std::string_view owned :
       {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"}) {
    if (beast::iequals(name, owned)) return true;
  }
  return false;
}

template <class NextLayer>
asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> DialOn(std::unique_ptr<BeastConnection<NextLayer>> conn,
                                                                     const Target& target,
                                                                     const std::optional<net::ProxyEndpoint>& proxy,
                                                                     const WebSocketDialOptions& options) {
  const auto fail = [&](std::string_view step, const error_code& ec) { return net::StepFailure(step, ec, options.limit); };
  const Clock::time_point deadline = Clock::now() + options.limit;
  auto& ws = conn->ws();
  auto& tcp_stream = beast::get_lowest_layer(ws);
  if (auto failed = co_await net::ConnectTcp(tcp_stream, target.host, target.port, proxy, deadline, options.limit)) {
    co_return *failed;
  }
  if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
    if (auto failed = co_await net::HandshakeTls(ws.next_layer(), target.host, target.port, options.limit)) {
      co_return *failed;
    }
  }

  // The opening handshake, with every configured header and our one subprotocol.
  std::string host_header = target.host_header;
  for (const auto& [name, values] : options.headers) {
    if (IsHandshakeHeader(name)) co_return Error(Sprintf("websocket: duplicate header not allowed: %s", name));
    if (beast::iequals(name, "Host") && !values.empty()) host_header = values.front();
  }
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([headers = options.headers](websocket::request_type& request) {
    for (const auto& [name, values] : headers) {
      if (beast::iequals(name, "Host") || beast::iequals(name, "Sec-WebSocket-Protocol")) continue;
      request.erase(name);
      for (const auto& value : values) request.insert(name, value);
    }
    request.set(http::field::sec_websocket_protocol, kProtocolVersion);
  }));
  ws.read_message_max(0);  // messages are read piece by piece: no size limit is needed
  ws.auto_fragment(false);
  // Masking copies each message through this buffer; a small one would cut a message into
  // many writes.
  ws.write_buffer_bytes(kWriteBufferBytes);
  websocket::response_type response;
  if (auto [ec] = co_await ws.async_handshake(response, host_header, target.path, kNoThrow); ec) {
    if (ec == websocket::error::upgrade_declined) {
      co_return Error(Sprintf("websocket: bad handshake: the server answered %d %s", response.result_int(),
                              std::string(response.reason())));
    }
    co_return fail("websocket handshake", ec);
  }
  // A server may leave the subprotocol out, but may not pick one that was not offered.
  const auto chosen = response[http::field::sec_websocket_protocol];
  if (!chosen.empty() && chosen != kProtocolVersion) {
    co_return Error(Sprintf("websocket: the server chose the subprotocol \"%s\", which was not offered",
                            std::string(chosen)));
  }
  tcp_stream.expires_never();
  ws.binary(true);
  conn->RecordEndpoints();
  co_return std::unique_ptr<WebSocketConnection>(std::move(conn));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> DialWebSocket(std::string url,
                                                                          WebSocketDialOptions options) {
  auto target = ParseTarget(url);
  if (!target) co_return Errorf("dial %s: %w", url, target.error());
  const auto with_url = [&](const Error& cause) { return Errorf("dial %s: %w", target->display, cause); };
  auto executor = co_await asio::this_coro::executor;
  Result<std::unique_ptr<WebSocketConnection>> dialled = Error("");
  if (target->tls) {
    auto tls = net::NewTlsClientContext();
    if (!tls) co_return with_url(tls.error());
    auto& context = *tls->context;
    auto conn = std::make_unique<BeastConnection<beast::ssl_stream<beast::tcp_stream>>>(tls->context, executor, context);
    dialled = co_await DialOn(std::move(conn), *target, options.proxy, options);
  } else {
    auto conn = std::make_unique<BeastConnection<beast::tcp_stream>>(nullptr, executor);
    dialled = co_await DialOn(std::move(conn), *target, options.proxy, options);
  }
  if (!dialled) co_return with_url(dialled.error());
  co_return dialled;
}

}  // namespace qb::tunnel
