#include "platform/http_client.h"

#include <optional>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/go_format.h"
#include "common/no_throw.h"
#include "net/dialer.h"
#include "net/run_blocking.h"

namespace qb {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
constexpr int kMaxRedirects = 10;

// A header line must not be able to start another header or end the request head.
bool IsValidHeaderValue(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

// What only the platform may see: never sent on to another origin by a redirect.
bool IsCredentialHeader(std::string_view name) {
  for (std::string_view secret : {"Quorbit.api-Token", "Quorbit.user", "Authorization", "Cookie"}) {
    if (beast::iequals(name, secret)) return true;
  }
  return false;
}

struct Target {
  bool tls = false;
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string host_header;
  std::string path;                                                // path and query, at least "/"
  std::optional<std::pair<std::string, std::string>> credentials;  // from the URL's user information

  // Whether a redirect from `from` to here may carry the platform's credentials: the same host
  // and port, or the same host moving from http to https on their standard ports. Never from
  // https back to http.
  bool KeepsCredentialsFrom(const Target& from) const {
    if (!beast::iequals(host, from.host) || (from.tls && !tls)) return false;
    return port == from.port || (!from.tls && tls && from.port == 80 && port == 443);
  }
};

Result<Target> ParseTarget(const urls::url_view& u) {
  Target t;
  if (u.scheme_id() == urls::scheme::https) {
    t.tls = true;
  } else if (u.scheme_id() != urls::scheme::http) {
    return Error(Sprintf("unsupported protocol scheme \"%s\"", std::string(u.scheme())));
  }
  t.scheme = t.tls ? "https" : "http";
  t.host = u.host_address();
  if (t.host.empty()) return Error("no host in the URL");
  t.port = u.has_port() ? u.port_number() : (t.tls ? 443 : 80);
  if (t.port == 0) return Error("invalid port");
  t.host_header = u.encoded_host_and_port();
  t.path = u.encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  if (u.has_userinfo()) t.credentials.emplace(u.user(), u.password());
  return t;
}

struct Exchange {
  std::string method;
  Target target;
  const HeaderSet::Map* headers;
  const std::string* body;
  ReplyBody reply_body;
};

// What a redirect asks for (RFC 9110 section 15.4): the method of the next request, and whether
// the body goes along. 303 turns every method but HEAD into GET, and 301 and 302 turn POST into
// GET, as clients have always done; 307 and 308 keep both.
struct RedirectStep {
  std::string method;
  bool keeps_body;
};

std::optional<RedirectStep> Redirected(const std::string& method, unsigned status) {
  switch (status) {
    case 301:
    case 302:
      if (method == "POST") return RedirectStep{"GET", false};
      return RedirectStep{method, true};
    case 303: return RedirectStep{method == "HEAD" ? method : "GET", false};
    case 307:
    case 308: return RedirectStep{method, true};
    default: return std::nullopt;
  }
}

// One request on a connected stream, and its response: the body only when it is wanted and the
// answer is not a redirect to follow.
template <class Stream>
asio::awaitable<Result<http::response<http::string_body>>> RoundTrip(
    Stream& stream, const Exchange& exchange, const std::optional<net::ProxyEndpoint>& forwarder) {
  const Target& t = exchange.target;
  // Through an HTTP proxy a plain request goes to the proxy with the whole URL, as clients do.
  const std::string request_target = forwarder ? t.scheme + "://" + t.host_header + t.path : t.path;
  http::request<http::string_body> request(http::string_to_verb(exchange.method), request_target, 11);
  if (request.method() == http::verb::unknown) request.method_string(exchange.method);
  request.set(http::field::host, t.host_header);
  if (t.credentials)
    request.set(http::field::authorization, net::BasicCredentials(t.credentials->first, t.credentials->second));
  if (forwarder) {
    if (const std::string auth = net::ProxyAuthorization(*forwarder); !auth.empty()) {
      request.set(http::field::proxy_authorization, auth);
    }
  }
  for (const auto& [name, values] : *exchange.headers) {
    request.erase(name);
    for (const auto& value : values) request.insert(name, value);
  }
  if (exchange.method == "POST" || !exchange.body->empty()) {
    request.body() = *exchange.body;
    request.prepare_payload();
  }
  if (auto [ec, n] = co_await http::async_write(stream, request, kNoThrow); ec) {
    co_return Error(Sprintf("write: %s", ec.message()));
  }
  beast::flat_buffer buffer;
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);  // judged below, once it is known whether the body is read
    if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow); ec) {
      co_return Error(Sprintf("read response: %s", ec.message()));
    }
    const auto& head = parser.get();
    // An interim answer (such as 100 Continue) comes before the real one.
    if (head.result_int() / 100 == 1) continue;
    const bool followed = Redirected(exchange.method, head.result_int()) && !head[http::field::location].empty();
    if (exchange.reply_body == ReplyBody::kSkip || followed) co_return parser.release();
    const Error too_long(Sprintf("the response body is larger than %d bytes", kMaxResponseBody));
    if (parser.content_length() && *parser.content_length() > kMaxResponseBody) co_return too_long;
    parser.body_limit(kMaxResponseBody);
    if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow); ec) {
      if (ec == http::error::body_limit) co_return too_long;
      co_return Error(Sprintf("read response: %s", ec.message()));
    }
    co_return parser.release();
  }
}

asio::awaitable<Result<http::response<http::string_body>>> Send(const HttpTransport& transport,
                                                                const Exchange& exchange) {
  const Target& t = exchange.target;
  auto choice = transport.proxy.For(t.scheme, t.host, t.port);
  if (!choice) co_return std::move(choice).error();
  const auto& proxy = choice->proxy;
  const net::DialTarget target{t.host, t.port, t.tls};
  auto dialed = co_await net::Dial(target, proxy, transport.tls, net::PlainThroughHttpProxy::kForward,
                                   net::Clock::now() + transport.connect_limit, transport.connect_limit);
  if (!dialed) co_return std::move(dialed).error();
  // Named, not temporaries in the co_await expression: GCC 12 destroys such temporaries twice.
  const std::optional<net::ProxyEndpoint> forwarder = dialed->forwarding ? proxy : std::nullopt;
  auto round_trip = std::visit([&](auto& stream) { return RoundTrip(stream, exchange, forwarder); }, dialed->stream);
  co_return co_await std::move(round_trip);
}

asio::awaitable<Result<HttpResponse>> Perform(const HttpTransport& transport, const HttpRequest& request) {
  urls::url url;
  HeaderSet::Map headers = request.headers;
  std::string method = request.method;
  std::string body = request.body;
  for (int redirects = 0;; ++redirects) {
    if (redirects == 0) {
      auto parsed = urls::parse_uri(request.url);
      if (!parsed) co_return Error(parsed.error().message());
      url = *parsed;
    }
    auto target = ParseTarget(url);
    if (!target) co_return std::move(target).error();
    const Exchange exchange{method, target.value(), &headers, &body, request.reply_body};
    auto reply = co_await Send(transport, exchange);
    if (!reply) co_return std::move(reply).error();
    const unsigned status = reply->result_int();
    const auto location = (*reply)[http::field::location];
    const auto step = Redirected(method, status);
    if (!step || location.empty()) {
      HttpResponse response;
      response.status_code = status;
      const std::string reason(reply->reason());
      response.status = std::to_string(status) + (reason.empty() ? "" : " " + reason);
      response.body = std::move(reply->body());
      co_return response;
    }
    if (redirects + 1 > kMaxRedirects) co_return Error(Sprintf("stopped after %d redirects", kMaxRedirects));
    auto reference = urls::parse_uri_reference(location);
    if (!reference) co_return Error(Sprintf("redirect to an invalid location: %s", reference.error().message()));
    urls::url next;
    if (auto resolved = urls::resolve(url, *reference, next); !resolved) {
      co_return Error(Sprintf("redirect to an invalid location: %s", resolved.error().message()));
    }
    auto next_target = ParseTarget(next);
    if (!next_target) co_return Errorf("redirect: %w", next_target.error());
    if (!next_target->KeepsCredentialsFrom(target.value())) {
      std::erase_if(headers, [](const auto& entry) { return IsCredentialHeader(entry.first); });
    }
    method = step->method;
    if (!step->keeps_body) {
      body.clear();
      std::erase_if(headers, [](const auto& entry) { return beast::iequals(entry.first, "Content-Type"); });
    }
    url = std::move(next);
  }
}

}  // namespace

Result<HttpResponse> SendHttpRequest(const HttpTransport& transport, const HttpRequest& request) {
  for (const auto& [name, values] : request.headers) {
    for (const auto& value : values) {
      if (!IsValidHeaderValue(value)) return Errorf("invalid header field value for %s", name);
    }
  }
  auto outcome = net::RunBlocking(Perform(transport, request));
  if (!outcome) return Errorf("%s %s: %w", request.method, RedactUrlPassword(request.url), std::move(outcome).error());
  return outcome;
}

}  // namespace qb
