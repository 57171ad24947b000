#include "tunnel/websocket_dial.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <optional>

#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/base64.h"
#include "common/duration.h"
#include "common/go_format.h"
#include "common/no_throw.h"
#include "common/url_redact.h"
#include "common/version.h"
#include "log/outside_text.h"
#include "net/dialer.h"
#include "net/tls_roots.h"
#include "tunnel/ws_client.h"

namespace qb::tunnel {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Answers to the upgrade after which no later dial of the same tunnel can succeed: the session
// has ended on the platform, or these credentials may not use it.
bool SaysTheSessionIsGone(http::status status) {
  return status == http::status::unauthorized || status == http::status::forbidden ||
         status == http::status::not_found || status == http::status::gone;
}

struct Target {
  bool tls = false;
  std::string host;  // without brackets; for the connection, SNI and the certificate check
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

bool IsHandshakeHeader(std::string_view name) {
  for (std::string_view owned :
       {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"}) {
    if (beast::iequals(name, owned)) return true;
  }
  return false;
}

// Whether the comma-separated header value lists `token`, in any case.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// How much of a subprotocol answer goes into the log.
constexpr size_t kMaxProtocolShown = 100;

// The opening handshake (RFC 6455 section 4.1), with every configured header and our one
// subprotocol. Yields the bytes read past the answer: the start of the server's first frames.
template <class Stream>
asio::awaitable<Result<std::vector<uint8_t>>> OpeningHandshake(Stream& stream, const Target& target,
                                                               const WebSocketDialOptions& options,
                                                               const net::DeadlineGuard& guard) {
  const auto fail = [&options, &guard](std::string_view step, const error_code& ec) {
    return net::StepFailure(step, guard.Reported(ec), options.limit);
  };
  std::string host_header = target.host_header;
  for (const auto& [name, values] : options.headers) {
    if (IsHandshakeHeader(name)) co_return Error(Sprintf("websocket: duplicate header not allowed: %s", name));
    if (beast::iequals(name, "Host") && !values.empty()) host_header = values.front();
  }
  std::array<unsigned char, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) co_return Error("websocket: no random key");
  const std::string key = Base64(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));

  http::request<http::empty_body> request{http::verb::get, target.path, 11};
  request.set(http::field::host, host_header);
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::sec_websocket_key, key);
  request.set(http::field::sec_websocket_version, "13");
  for (const auto& [name, values] : options.headers) {
    if (beast::iequals(name, "Host") || beast::iequals(name, "Sec-WebSocket-Protocol")) continue;
    request.erase(name);
    for (const auto& value : values) request.insert(name, value);
  }
  request.set(http::field::sec_websocket_protocol, kProtocolVersion);
  if (auto [ec, n] = co_await http::async_write(stream, request, kNoThrow); ec) {
    co_return fail("websocket handshake", ec);
  }

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow); ec) {
    co_return fail("websocket handshake", ec);
  }
  const auto& response = parser.get();
  if (response.result() != http::status::switching_protocols) {
    Error refused(Sprintf("websocket: bad handshake: the server answered %d %s", response.result_int(),
                          std::string(response.reason())));
    if (SaysTheSessionIsGone(response.result())) co_return std::move(refused).WithKind(ErrorKind::kSessionGone);
    co_return refused;
  }
  if (!HasToken(response[http::field::upgrade], "websocket") ||
      !HasToken(response[http::field::connection], "upgrade")) {
    co_return Error("websocket: bad handshake: the answer does not upgrade to WebSocket");
  }
  if (response[http::field::sec_websocket_accept] != WebSocketAcceptFor(key)) {
    co_return Error("websocket: bad handshake: wrong Sec-WebSocket-Accept");
  }
  // We offer no extension; one the server turns on anyway would change the framing.
  if (const auto extensions = response[http::field::sec_websocket_extensions]; !extensions.empty()) {
    co_return Error(
        Sprintf("websocket: the server chose the extension \"%s\", which was not offered", std::string(extensions)));
  }
  // The platform may name its side of the protocol differently over time: any answer is taken.
  const auto chosen = response[http::field::sec_websocket_protocol];
  if (chosen != kProtocolVersion && options.logger != nullptr) {
    options.logger->Debugf("websocket: the server answered the subprotocol \"%s\" to the offered \"%s\"",
                           OutsideText(chosen, kMaxProtocolShown), kProtocolVersion);
  }
  const auto rest = buffer.data();
  const auto* begin = static_cast<const uint8_t*>(rest.data());
  co_return std::vector<uint8_t>(begin, begin + rest.size());
}

// The opening handshake by `deadline`, then the stream goes on to the data path.
template <class Stream>
asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> Handshake(Stream& stream,
                                                                        std::shared_ptr<ssl::context> tls,
                                                                        const Target& target,
                                                                        const WebSocketDialOptions& options,
                                                                        Clock::time_point deadline) {
  std::vector<uint8_t> already_read;
  {
    const net::DeadlineGuard guard(stream.lowest_layer(), deadline);
    auto read = co_await OpeningHandshake(stream, target, options, guard);
    if (!read) co_return std::move(read).error();
    already_read = std::move(read).value();
  }
  co_return NewWebSocketClient(std::move(stream), std::move(tls), already_read);
}

// The tunnels always ask a proxy for a CONNECT: a WebSocket is no request a proxy could forward.
asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> DialOn(const Target& target,
                                                                     const std::optional<net::ProxyEndpoint>& proxy,
                                                                     const WebSocketDialOptions& options) {
  const Clock::time_point deadline = Clock::now() + options.limit;
  const net::DialTarget dial_target{target.host, target.port, target.tls};
  auto dialed = co_await net::Dial(dial_target, proxy, options.tls, net::PlainThroughHttpProxy::kConnect, deadline,
                                   options.limit);
  if (!dialed) co_return std::move(dialed).error();
  // Kept by the connection, which must not outlive the context its TLS streams were made with.
  std::shared_ptr<ssl::context> tls;
  if (auto shared = options.tls.Get(); shared) tls = std::move(shared).value();
  auto handshake =
      std::visit([&](auto& stream) { return Handshake(stream, tls, target, options, deadline); }, dialed->stream);
  co_return co_await std::move(handshake);
}

}  // namespace

std::string WebSocketAcceptFor(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string text = std::string(key) + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return "";
  return Base64(std::string_view(reinterpret_cast<const char*>(digest), length));
}

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> DialWebSocket(std::string url,
                                                                            WebSocketDialOptions options) {
  auto target = ParseTarget(url);
  if (!target) co_return Errorf("dial %s: %w", RedactUrlPassword(url), target.error());
  const auto with_url = [&](const Error& cause) { return Errorf("dial %s: %w", target->display, cause); };
  auto dialled = co_await DialOn(*target, options.proxy, options);
  if (!dialled) co_return with_url(dialled.error());
  co_return dialled;
}

}  // namespace qb::tunnel
