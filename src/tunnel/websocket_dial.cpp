#include "tunnel/websocket_dial.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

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
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/duration.h"
#include "log/format.h"
#include "platform/version.h"
#include "tunnel/ws_client.h"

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

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

bool IsIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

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

struct Proxy {
  enum class Kind { kHttp, kSocks5 };
  Kind kind = Kind::kHttp;
  std::string host;
  uint16_t port = 0;
  bool has_user = false;
  bool has_password = false;
  std::string user;
  std::string password;

  // Names the proxy in error texts: never with its credentials.
  std::string Address() const { return JoinHostPort(host, port); }
};

// The proxy for a dial: none for an empty text or one that is not a URL.
Result<std::optional<Proxy>> ChooseProxy(const std::string& text) {
  if (text.empty()) return std::optional<Proxy>();
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::optional<Proxy>();
  const urls::url_view& u = *parsed;
  Proxy p;
  if (u.scheme_id() == urls::scheme::http) {
    p.kind = Proxy::Kind::kHttp;
  } else if (u.scheme() == "socks5") {
    p.kind = Proxy::Kind::kSocks5;
  } else {
    return Error(Sprintf("proxy: unknown scheme: %s", std::string(u.scheme())));
  }
  p.host = u.host_address();
  if (p.host.empty()) return Error("proxy: the proxy URL has no host");
  p.port = u.has_port() ? u.port_number() : (p.kind == Proxy::Kind::kHttp ? 80 : 1080);
  if (p.port == 0) return Error("proxy: invalid port in the proxy URL");
  p.has_user = u.has_userinfo();
  p.has_password = u.has_password();
  p.user = u.user();
  p.password = u.password();
  return std::optional<Proxy>(std::move(p));
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Time-limited steps report the limit rather than the socket's own wording.
class StepErrors {
 public:
  explicit StepErrors(Clock::duration limit) : limit_(limit) {}
  Error operator()(std::string_view step, const error_code& ec) const {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) {
      return Error(Sprintf("%s: no answer within %s", step, std::chrono::duration_cast<Duration>(limit_)));
    }
    return Error(Sprintf("%s: %s", step, ec.message()));
  }

 private:
  Clock::duration limit_;
};

// Resolves without blocking, cut off at the deadline like every other step of the dial.
asio::awaitable<Result<std::vector<tcp::endpoint>>> Resolve(const std::string& host, uint16_t port,
                                                            Clock::time_point deadline, const StepErrors& fail) {
  const std::string step = Sprintf("dial tcp %s", JoinHostPort(host, port));
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  auto executor = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(executor);
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer guard(executor, deadline);
  guard.async_wait([resolver, timed_out](error_code e) {
    if (e) return;
    *timed_out = true;
    resolver->cancel();
  });
  auto [resolve_error, results] = co_await resolver->async_resolve(host, std::to_string(port), kNoThrow);
  guard.cancel();
  if (*timed_out) co_return fail(step, beast::error::timeout);
  if (resolve_error) co_return fail(step, resolve_error);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

// CONNECT host:port through an HTTP proxy; anything but status 200 fails.
asio::awaitable<Status> ConnectThroughHttpProxy(beast::tcp_stream& stream, const Proxy& proxy,
                                                const Target& target, const StepErrors& fail) {
  const std::string authority = JoinHostPort(target.host, target.port);
  const std::string step = Sprintf("proxy %s: CONNECT %s", proxy.Address(), authority);
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  if (proxy.has_user && proxy.has_password) {
    request.set(http::field::proxy_authorization, "Basic " + Base64(proxy.user + ":" + proxy.password));
  }
  auto [write_error, written] = co_await http::async_write(stream, request, kNoThrow);
  if (write_error) co_return fail(step, write_error);
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 200 answer to CONNECT has no body, whatever its fields say
  auto [read_error, read] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  if (read_error) co_return fail(step, read_error);
  const auto& response = parser.get();
  if (response.result_int() != 200) {
    co_return Error(Sprintf("%s: the proxy answered %d %s", step, response.result_int(),
                            std::string(response.reason())));
  }
  co_return std::nullopt;
}

std::string_view Socks5ReplyText(uint8_t code) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "succeeded", "general SOCKS server failure", "connection not allowed by ruleset", "network unreachable",
      "host unreachable", "connection refused", "TTL expired", "command not supported",
      "address type not supported"};
  return code < kTexts.size() ? kTexts[code] : "unknown reply code";
}

// SOCKS5 CONNECT (RFC 1928), with the user name and password method (RFC 1929) when the proxy
// URL names a user. Host names go to the proxy unresolved.
asio::awaitable<Status> ConnectThroughSocks5(beast::tcp_stream& stream, const Proxy& proxy, const Target& target,
                                             const StepErrors& fail) {
  const std::string step = Sprintf("socks5 proxy %s: connect to %s", proxy.Address(),
                                   JoinHostPort(target.host, target.port));
  const auto io_failed = [&](const error_code& ec) { return fail(step, ec); };
  constexpr uint8_t kVersion = 5;
  constexpr uint8_t kNoAuth = 0;
  constexpr uint8_t kUserPassword = 2;

  std::vector<uint8_t> greeting{kVersion, 1, kNoAuth};
  if (proxy.has_user) greeting = {kVersion, 2, kNoAuth, kUserPassword};
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(greeting), kNoThrow); ec) co_return io_failed(ec);
  std::array<uint8_t, 2> choice{};
  if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(choice), kNoThrow); ec) co_return io_failed(ec);
  if (choice[0] != kVersion) co_return Error(Sprintf("%s: not a SOCKS5 answer", step));
  if (choice[1] == kUserPassword && proxy.has_user) {
    if (proxy.user.size() > 255 || proxy.password.size() > 255) {
      co_return Error(Sprintf("%s: user name or password longer than 255 bytes", step));
    }
    std::vector<uint8_t> auth{1, static_cast<uint8_t>(proxy.user.size())};
    auth.insert(auth.end(), proxy.user.begin(), proxy.user.end());
    auth.push_back(static_cast<uint8_t>(proxy.password.size()));
    auth.insert(auth.end(), proxy.password.begin(), proxy.password.end());
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(auth), kNoThrow);
    std::fill(auth.begin(), auth.end(), 0);
    if (write_error) co_return io_failed(write_error);
    std::array<uint8_t, 2> status{};
    if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(status), kNoThrow); ec) co_return io_failed(ec);
    if (status[1] != 0) co_return Error(Sprintf("%s: user name and password refused", step));
  } else if (choice[1] != kNoAuth) {
    co_return Error(Sprintf("%s: no acceptable authentication method", step));
  }

  std::vector<uint8_t> request{kVersion, 1 /* CONNECT */, 0};
  error_code not_ip;
  const auto address = asio::ip::make_address(target.host, not_ip);
  if (!not_ip && address.is_v4()) {
    request.push_back(1);
    const auto bytes = address.to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else if (!not_ip) {
    request.push_back(4);
    const auto bytes = address.to_v6().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    if (target.host.size() > 255) co_return Error(Sprintf("%s: host name too long", step));
    request.push_back(3);
    request.push_back(static_cast<uint8_t>(target.host.size()));
    request.insert(request.end(), target.host.begin(), target.host.end());
  }
  request.push_back(static_cast<uint8_t>(target.port >> 8));
  request.push_back(static_cast<uint8_t>(target.port & 0xff));
  if (auto [ec, n] = co_await asio::async_write(stream, asio::buffer(request), kNoThrow); ec) co_return io_failed(ec);

  // VER REP RSV ATYP, then the bound address, which is of no use here but must be consumed.
  std::array<uint8_t, 4> reply{};
  if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(reply), kNoThrow); ec) co_return io_failed(ec);
  if (reply[0] != kVersion) co_return Error(Sprintf("%s: not a SOCKS5 answer", step));
  if (reply[1] != 0) co_return Error(Sprintf("%s: %s", step, Socks5ReplyText(reply[1])));
  size_t bound_length = 0;
  if (reply[3] == 1) {
    bound_length = 4 + 2;
  } else if (reply[3] == 4) {
    bound_length = 16 + 2;
  } else if (reply[3] == 3) {
    uint8_t name_length = 0;
    if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&name_length, 1), kNoThrow); ec) {
      co_return io_failed(ec);
    }
    bound_length = name_length + 2u;
  } else {
    co_return Error(Sprintf("%s: unknown address type in the answer", step));
  }
  std::vector<uint8_t> bound(bound_length);
  if (auto [ec, n] = co_await asio::async_read(stream, asio::buffer(bound), kNoThrow); ec) co_return io_failed(ec);
  co_return std::nullopt;
}

Result<std::shared_ptr<ssl::context>> NewTlsContext() {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // The system's roots; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here, which is how users
  // behind a TLS-inspecting proxy add its authority.
  context->set_default_verify_paths(ec);
  if (ec) return Error(Sprintf("tls: loading the trusted roots: %s", ec.message()));
  context->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

// Sends the server name and makes OpenSSL check it against the certificate.
Status ExpectServerName(SSL* ssl_handle, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  if (IsIpAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Error("tls: cannot check the IP address");
    return std::nullopt;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl_handle, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_handle, host.c_str()) != 1) {
    return Error("tls: cannot set the server name");
  }
  return std::nullopt;
}

bool IsHandshakeHeader(std::string_view name) {
  for (std::string_view owned :
       {"Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"}) {
    if (beast::iequals(name, owned)) return true;
  }
  return false;
}

// The Sec-WebSocket-Accept value that proves the server read our key.
std::string AcceptFor(const std::string& key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  const std::string text = key + std::string(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) return "";
  return Base64(std::string_view(reinterpret_cast<const char*>(digest), length));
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

// The opening handshake (RFC 6455 section 4.1), with every configured header and our one
// subprotocol. Yields the bytes read past the answer: the start of the server's first frames.
template <class Stream>
asio::awaitable<Result<std::vector<uint8_t>>> OpeningHandshake(Stream& stream, const Target& target,
                                                               const WebSocketDialOptions& options,
                                                               const StepErrors& fail) {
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
    co_return Error(Sprintf("websocket: bad handshake: the server answered %d %s", response.result_int(),
                            std::string(response.reason())));
  }
  if (!HasToken(response[http::field::upgrade], "websocket") ||
      !HasToken(response[http::field::connection], "upgrade")) {
    co_return Error("websocket: bad handshake: the answer does not upgrade to WebSocket");
  }
  if (response[http::field::sec_websocket_accept] != AcceptFor(key)) {
    co_return Error("websocket: bad handshake: wrong Sec-WebSocket-Accept");
  }
  // We offer no extension; one the server turns on anyway would change the framing.
  if (const auto extensions = response[http::field::sec_websocket_extensions]; !extensions.empty()) {
    co_return Error(Sprintf("websocket: the server chose the extension \"%s\", which was not offered",
                            std::string(extensions)));
  }
  // A server may leave the subprotocol out, but may not pick one that was not offered.
  const auto chosen = response[http::field::sec_websocket_protocol];
  if (!chosen.empty() && chosen != kProtocolVersion) {
    co_return Error(Sprintf("websocket: the server chose the subprotocol \"%s\", which was not offered",
                            std::string(chosen)));
  }
  const auto rest = buffer.data();
  const auto* begin = static_cast<const uint8_t*>(rest.data());
  co_return std::vector<uint8_t>(begin, begin + rest.size());
}

// The connected socket, moved onto the io_context's own executor for the data path.
Result<PlainSocket> ToPlainSocket(beast::tcp_stream& tcp_stream) {
  const auto executor = tcp_stream.get_executor();
  const auto* io_executor = executor.target<asio::io_context::executor_type>();
  if (io_executor == nullptr) return Error("websocket: the connection must run on an io_context's executor");
  tcp::socket socket = tcp_stream.release_socket();
  error_code ec;
  const tcp::endpoint local = socket.local_endpoint(ec);
  if (ec) return Error(Sprintf("websocket: %s", ec.message()));
  const auto handle = socket.release(ec);
  if (ec) return Error(Sprintf("websocket: %s", ec.message()));
  PlainSocket plain(*io_executor);
  plain.assign(local.protocol(), handle, ec);
  if (ec) return Error(Sprintf("websocket: %s", ec.message()));
  return plain;
}

template <class NextLayer>
asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> DialOn(NextLayer& stream,
                                                                     std::shared_ptr<ssl::context> tls,
                                                                     const Target& target,
                                                                     const std::optional<Proxy>& proxy,
                                                                     const WebSocketDialOptions& options) {
  const StepErrors fail(options.limit);
  const Clock::time_point deadline = Clock::now() + options.limit;
  auto& tcp_stream = beast::get_lowest_layer(stream);

  // TCP connection, to the proxy when there is one.
  const std::string& connect_host = proxy ? proxy->host : target.host;
  const uint16_t connect_port = proxy ? proxy->port : target.port;
  auto endpoints = co_await Resolve(connect_host, connect_port, deadline, fail);
  if (!endpoints) co_return std::move(endpoints).error();
  tcp_stream.expires_at(deadline);
  if (auto [ec, endpoint] = co_await tcp_stream.async_connect(endpoints.value(), kNoThrow); ec) {
    co_return fail(Sprintf("dial tcp %s", JoinHostPort(connect_host, connect_port)), ec);
  }
  error_code ignored;
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);

  if (proxy && proxy->kind == Proxy::Kind::kHttp) {
    if (auto failed = co_await ConnectThroughHttpProxy(tcp_stream, *proxy, target, fail)) co_return *failed;
  } else if (proxy) {
    if (auto failed = co_await ConnectThroughSocks5(tcp_stream, *proxy, target, fail)) co_return *failed;
  }

  if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
    if (auto failed = ExpectServerName(stream.native_handle(), target.host)) co_return *failed;
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
    if (ec) {
      const long verify = SSL_get_verify_result(stream.native_handle());
      if (verify != X509_V_OK) {
        co_return Error(Sprintf("tls handshake with %s: certificate not trusted: %s",
                                JoinHostPort(target.host, target.port), X509_verify_cert_error_string(verify)));
      }
      co_return fail(Sprintf("tls handshake with %s", JoinHostPort(target.host, target.port)), ec);
    }
  }

  auto already_read = co_await OpeningHandshake(stream, target, options, fail);
  if (!already_read) co_return std::move(already_read).error();
  tcp_stream.expires_never();
  if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
    auto socket = ToPlainSocket(tcp_stream);
    if (!socket) co_return std::move(socket).error();
    co_return NewWebSocketClient(std::move(socket).value(), already_read.value());
  } else {
    co_return NewWebSocketClient(std::move(stream), std::move(tls), already_read.value());
  }
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> DialWebSocket(std::string url,
                                                                          WebSocketDialOptions options) {
  auto target = ParseTarget(url);
  if (!target) co_return Errorf("dial %s: %w", url, target.error());
  const auto with_url = [&](const Error& cause) { return Errorf("dial %s: %w", target->display, cause); };
  auto proxy = ChooseProxy(options.proxy);
  if (!proxy) co_return with_url(proxy.error());
  auto executor = co_await asio::this_coro::executor;
  Result<std::unique_ptr<WebSocketConnection>> dialled = Error("");
  if (target->tls) {
    auto tls = NewTlsContext();
    if (!tls) co_return with_url(tls.error());
    TlsStream stream(executor, *tls.value());
    dialled = co_await DialOn(stream, tls.value(), *target, proxy.value(), options);
  } else {
    beast::tcp_stream stream(executor);
    dialled = co_await DialOn(stream, nullptr, *target, proxy.value(), options);
  }
  if (!dialled) co_return with_url(dialled.error());
  co_return dialled;
}

}  // namespace qb::tunnel
