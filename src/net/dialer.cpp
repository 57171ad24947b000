#include "net/dialer.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/base64.h"
#include "common/duration.h"
#include "common/go_format.h"
#include "common/no_throw.h"

namespace qb::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

bool IsIpAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class StepErrors {
 public:
  explicit StepErrors(Clock::duration limit, const DeadlineGuard* guard = nullptr) : limit_(limit), guard_(guard) {}
  Error operator()(std::string_view step, const error_code& ec) const {
    return StepFailure(step, guard_ ? guard_->Reported(ec) : ec, limit_);
  }

 private:
  Clock::duration limit_;
  const DeadlineGuard* guard_;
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
template <class Stream>
asio::awaitable<Result<>> ConnectThroughHttpProxy(Stream& stream, const ProxyEndpoint& proxy, const std::string& host,
                                                  uint16_t port, const StepErrors& fail) {
  const std::string authority = JoinHostPort(host, port);
  const std::string step = Sprintf("proxy %s: CONNECT %s", proxy.Address(), authority);
  http::request<http::empty_body> request{http::verb::connect, authority, 11};
  request.set(http::field::host, authority);
  if (std::string credentials = ProxyAuthorization(proxy); !credentials.empty()) {
    request.set(http::field::proxy_authorization, credentials);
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
    co_return Error(
        Sprintf("%s: the proxy answered %d %s", step, response.result_int(), std::string(response.reason())));
  }
  co_return Ok();
}

std::string_view Socks5ReplyText(uint8_t code) {
  static constexpr std::array<std::string_view, 9> kTexts = {"succeeded",
                                                             "general SOCKS server failure",
                                                             "connection not allowed by ruleset",
                                                             "network unreachable",
                                                             "host unreachable",
                                                             "connection refused",
                                                             "TTL expired",
                                                             "command not supported",
                                                             "address type not supported"};
  return code < kTexts.size() ? kTexts[code] : "unknown reply code";
}

// SOCKS5 CONNECT (RFC 1928), with the user name and password method (RFC 1929) when the proxy
// URL names a user. Host names go to the proxy unresolved.
template <class Stream>
asio::awaitable<Result<>> ConnectThroughSocks5(Stream& stream, const ProxyEndpoint& proxy, const std::string& host,
                                               uint16_t port, const StepErrors& fail) {
  const std::string step = Sprintf("socks5 proxy %s: connect to %s", proxy.Address(), JoinHostPort(host, port));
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
  const auto address = asio::ip::make_address(host, not_ip);
  if (!not_ip && address.is_v4()) {
    request.push_back(1);
    const auto bytes = address.to_v4().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else if (!not_ip) {
    request.push_back(4);
    const auto bytes = address.to_v6().to_bytes();
    request.insert(request.end(), bytes.begin(), bytes.end());
  } else {
    if (host.size() > 255) co_return Error(Sprintf("%s: host name too long", step));
    request.push_back(3);
    request.push_back(static_cast<uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  request.push_back(static_cast<uint8_t>(port >> 8));
  request.push_back(static_cast<uint8_t>(port & 0xff));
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
  co_return Ok();
}

// Sends the server name and makes OpenSSL check it against the certificate.
Result<> ExpectServerName(SSL* ssl_handle, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  if (IsIpAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Error("tls: cannot check the IP address");
    return Ok();
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl_handle, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl_handle, host.c_str()) != 1) {
    return Error("tls: cannot set the server name");
  }
  return Ok();
}

// The TLS handshake on a connected stream, with SNI and the certificate checked against `host`,
// by `deadline`. A failure carries its reason.
template <class Stream>
asio::awaitable<Result<>> HandshakeTls(Stream& stream, const std::string& host, uint16_t port,
                                       Clock::time_point deadline, Clock::duration limit) {
  const DeadlineGuard guard(stream.lowest_layer(), deadline);
  const StepErrors fail(limit, &guard);
  if (auto failed = ExpectServerName(stream.native_handle(), host); !failed.ok()) co_return failed.error();
  if (const error_code ec = co_await stream.Handshake()) {
    const long verify = SSL_get_verify_result(stream.native_handle());
    if (verify != X509_V_OK) {
      co_return Error(ErrorKind::kCertificateUntrusted,
                      Sprintf("tls handshake with %s: certificate not trusted: %s", JoinHostPort(host, port),
                              X509_verify_cert_error_string(verify)));
    }
    co_return fail(Sprintf("tls handshake with %s", JoinHostPort(host, port)), ec);
  }
  co_return Ok();
}

}  // namespace

Error StepFailure(std::string_view step, const error_code& ec, Clock::duration limit) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) {
    return Error(Sprintf("%s: no answer within %s", step, std::chrono::duration_cast<Duration>(limit)));
  }
  return Error(Sprintf("%s: %s", step, ec.message()));
}

std::string BasicCredentials(std::string_view user, std::string_view password) {
  std::string pair = std::string(user) + ":" + std::string(password);
  std::string encoded = "Basic " + Base64(pair);
  std::fill(pair.begin(), pair.end(), '\0');
  return encoded;
}

std::string ProxyAuthorization(const ProxyEndpoint& proxy) {
  if (proxy.kind != ProxyEndpoint::Kind::kHttp || !proxy.has_user || !proxy.has_password) return "";
  return BasicCredentials(proxy.user, proxy.password);
}

namespace {

// TCP to host:port, or to the proxy when there is one, and the proxy exchange there.
asio::awaitable<Result<>> ConnectTcp(IoContextTcpStream& stream, const std::string& host, uint16_t port,
                                     const std::optional<ProxyEndpoint>& proxy, Clock::time_point deadline,
                                     Clock::duration limit) {
  const StepErrors fail(limit);
  // TCP connection, to the proxy when there is one.
  const std::string& connect_host = proxy ? proxy->host : host;
  const uint16_t connect_port = proxy ? proxy->port : port;
  auto endpoints = co_await Resolve(connect_host, connect_port, deadline, fail);
  if (!endpoints) co_return std::move(endpoints).error();
  stream.expires_at(deadline);
  if (auto [ec, endpoint] = co_await stream.async_connect(endpoints.value(), kNoThrow); ec) {
    co_return fail(Sprintf("dial tcp %s", JoinHostPort(connect_host, connect_port)), ec);
  }
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  if (proxy && proxy->kind == ProxyEndpoint::Kind::kHttp) {
    if (auto failed = co_await ConnectThroughHttpProxy(stream, *proxy, host, port, fail); !failed.ok())
      co_return failed.error();
  } else if (proxy) {
    if (auto failed = co_await ConnectThroughSocks5(stream, *proxy, host, port, fail); !failed.ok())
      co_return failed.error();
  }
  co_return Ok();
}

// TLS to an https proxy by `deadline`, then CONNECT to the target inside it, unless the proxy is
// to forward plain requests itself.
asio::awaitable<Result<>> OpenTlsProxy(IoContextTlsStream& to_proxy, const ProxyEndpoint& proxy,
                                       const DialTarget& target, bool forward, Clock::time_point deadline,
                                       Clock::duration limit) {
  if (auto failed = co_await HandshakeTls(to_proxy, proxy.host, proxy.port, deadline, limit); !failed.ok()) {
    co_return Errorf("proxy %s: %w", proxy.Address(), failed.error());
  }
  if (forward) co_return Ok();
  const DeadlineGuard guard(to_proxy.lowest_layer(), deadline);
  const StepErrors fail(limit, &guard);
  co_return co_await ConnectThroughHttpProxy(to_proxy, proxy, target.host, target.port, fail);
}

}  // namespace

DeadlineGuard::DeadlineGuard(Socket& socket, Clock::time_point deadline)
    : state_(std::make_shared<State>(State{&socket, false})), timer_(socket.get_executor(), deadline) {
  timer_.async_wait([state = state_](error_code ec) {
    if (ec || state->socket == nullptr) return;
    state->expired = true;
    error_code ignored;
    state->socket->close(ignored);
  });
}

// The socket may move on once the guard is gone; a late timer must not touch it.
DeadlineGuard::~DeadlineGuard() {
  state_->socket = nullptr;
  timer_.cancel();
}

error_code DeadlineGuard::Reported(const error_code& ec) const { return state_->expired ? asio::error::timed_out : ec; }

asio::awaitable<Result<DialedConnection>> Dial(const DialTarget& target, const std::optional<ProxyEndpoint>& proxy,
                                               const SharedTlsContext& tls, PlainThroughHttpProxy plain,
                                               Clock::time_point deadline, Clock::duration limit) {
  asio::io_context* io = IoContextOf(co_await asio::this_coro::executor);
  if (io == nullptr) co_return Error("dial: the connection must run on an io_context's executor");
  const bool tls_proxy = proxy && proxy->tls;
  const bool forward =
      proxy && proxy->kind == ProxyEndpoint::Kind::kHttp && !target.tls && plain == PlainThroughHttpProxy::kForward;
  std::shared_ptr<ssl::context> context;
  if (target.tls || tls_proxy) {
    auto shared = tls.Get();
    if (!shared) co_return std::move(shared).error();
    context = std::move(shared).value();
  }

  // TCP, and the exchange with a proxy spoken to in the clear. Named, not a temporary in the
  // co_await expression: GCC 12 destroys such temporaries twice.
  const std::optional<ProxyEndpoint> no_proxy;
  const bool to_proxy_only = tls_proxy || forward;
  IoContextTcpStream tcp_stream(io->get_executor());
  auto connected =
      co_await ConnectTcp(tcp_stream, to_proxy_only ? proxy->host : target.host,
                          to_proxy_only ? proxy->port : target.port, to_proxy_only ? no_proxy : proxy, deadline, limit);
  if (!connected.ok()) co_return std::move(connected).error();
  tcp_stream.expires_never();
  IoContextSocket socket = tcp_stream.release_socket();

  if (!tls_proxy) {
    if (!target.tls) co_return DialedConnection{std::move(socket), forward};
    IoContextTlsStream secure(std::move(socket), *context);
    if (auto failed = co_await HandshakeTls(secure, target.host, target.port, deadline, limit); !failed.ok()) {
      co_return failed.error();
    }
    co_return DialedConnection{std::move(secure), false};
  }

  IoContextTlsStream to_proxy(std::move(socket), *context);
  if (auto failed = co_await OpenTlsProxy(to_proxy, *proxy, target, forward, deadline, limit); !failed.ok()) {
    co_return failed.error();
  }
  if (!target.tls) co_return DialedConnection{std::move(to_proxy), forward};
  TlsInTlsStream secure(std::move(to_proxy), *context);
  if (auto failed = co_await HandshakeTls(secure, target.host, target.port, deadline, limit); !failed.ok()) {
    co_return failed.error();
  }
  co_return DialedConnection{std::move(secure), false};
}

}  // namespace qb::net
