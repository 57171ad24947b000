#include "platform/http_client.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "net/tls_roots.h"
#include "platform/platform_client.h"
#include "support/https_proxy.h"
#include "support/peer_process.h"
#include "support/process.h"
#include "support/test_pki.h"

namespace qb {
namespace {

using namespace std::chrono_literals;
using test::PeerProcess;
using test::ScopedEnv;
using test::TestPki;

const std::string kPeer = QB_PLATFORM_PEERS_DIR "/http_peer.py";
const std::string kToken = "token-that-stays-home";

PeerProcess HttpPeer(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/python3", kPeer});
  return PeerProcess(std::move(args));
}

HttpTransport Transport(const std::string& proxy_setting = "", std::chrono::seconds connect_limit = 30s) {
  auto policy = net::ProxyPolicy::Make(proxy_setting, [](const char*) { return std::string(); });
  EXPECT_TRUE(policy.ok());
  return HttpTransport{policy.value(), connect_limit, net::SharedTlsContext::Load()};
}

HttpRequest Request(std::string method, std::string url, std::string body = "") {
  HttpRequest request{std::move(method), std::move(url), {}, std::move(body)};
  request.headers["Quorbit.api-Token"] = {kToken};
  request.headers["Quorbit.user"] = {"alice"};
  request.headers["Content-Type"] = {"application/json"};
  return request;
}

std::string Base(const std::string& host, int port, const char* scheme = "http") {
  return std::string(scheme) + "://" + host + ":" + std::to_string(port);
}

TEST(HttpClientTest, StatusLineBodyAndRedirects) {
  PeerProcess other = HttpPeer({});
  const std::string elsewhere = Base("localhost", other.port()) + "/landing";
  PeerProcess peer = HttpPeer({"--routes", R"({"/custom": [299, "Very Custom", null, "custom body"],
                       "/exact": [200, "OK", null, 1048576],
                       "/big": [200, "OK", null, 1048577],
                       "/huge": [200, "OK", null, 16777216],
                       "/long-redirect": [302, "Found", "/custom", 2097152],
                       "/loop": [302, "Found", "/loop", ""],
                       "/same": [308, "Permanent Redirect", "/custom", ""],
                       "/see-other": [303, "See Other", "/custom", ""],
                       "/away": [307, "Temporary Redirect", ")" +
                                               elsewhere + R"(", ""]})"});
  const std::string base = Base("127.0.0.1", peer.port());
  const struct {
    std::string method;
    std::string path;
    std::string status;  // empty: an error holding `error`
    std::string error;
    size_t body_size = 0;
    ReplyBody reply_body = ReplyBody::kRead;
  } cases[] = {
      {"GET", "/custom", "299 Very Custom", "", 11},
      {"POST", "/custom", "299 Very Custom", "", 11},
      {"GET", "/exact", "200 OK", "", 1048576},
      {"GET", "/big", "", "the response body is larger than 1048576 bytes"},
      // Where the body is not used, the status alone counts, however long the body.
      {"GET", "/big", "200 OK", "", 0, ReplyBody::kSkip},
      {"DELETE", "/huge", "200 OK", "", 0, ReplyBody::kSkip},
      {"GET", "/custom", "299 Very Custom", "", 0, ReplyBody::kSkip},
      {"GET", "/long-redirect", "299 Very Custom", "", 11},
      {"DELETE", "/loop", "", "stopped after 10 redirects"},
      {"POST", "/same", "299 Very Custom", "", 11},
      {"DELETE", "/see-other", "299 Very Custom", "", 11},

      {"GET", "/away", "200 OK", "", 5},
      {"POST", "/interim", "200 OK", "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto request = Request(c.method, base + c.path, c.method == "POST" ? "{}" : "");
    request.reply_body = c.reply_body;
    auto reply = SendHttpRequest(Transport(), request);
    if (c.status.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.error().text().find(c.error), std::string::npos) << reply.error().text();
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body.size(), c.body_size);
  }
  // A redirect within the origin keeps the platform's headers; one to another host drops them.
  const std::string same_origin = peer.Output("REQUEST POST /custom");
  EXPECT_NE(same_origin.find("HEADER Quorbit.api-Token: " + kToken), std::string::npos) << same_origin;
  const std::string landed = other.Output("REQUEST GET /landing");
  EXPECT_NE(landed.find("REQUEST GET /landing"), std::string::npos) << landed;
  EXPECT_EQ(landed.find(kToken), std::string::npos) << landed;
  EXPECT_EQ(landed.find("alice"), std::string::npos) << landed;
  EXPECT_NE(landed.find("HEADER Content-Type: application/json"), std::string::npos) << landed;
}

// What the peer printed for the request to `path`: from its REQUEST line to its END line.
std::string RequestSeen(PeerProcess& peer, const std::string& path) {
  const std::string output = peer.Output("END " + path + "\n");
  const size_t end = output.find("END " + path + "\n");
  if (end == std::string::npos) return "";
  const size_t start = output.rfind("REQUEST ", end);
  return output.substr(start, end - start);
}

std::string EscapedLocation(const std::string& url) {
  std::string out;
  for (const char c : url) out += c == '?' ? std::string("%3F") : c == '&' ? std::string("%26") : std::string(1, c);
  return out;
}

// The redirect matrix of RFC 9110 against a redirecting server: which method and body follow,
// and where the platform's credentials may go.
TEST(HttpClientTest, RedirectsChangeTheMethodAndKeepCredentialsOnlyOnTheirHost) {
  TestPki pki;
  ScopedEnv trust("SSL_CERT_FILE", pki.Path("ca.pem"));
  PeerProcess peer = HttpPeer({"--tls", pki.Path("server.pem"), pki.Path("server.key"), "--plain-too"});
  PeerProcess other_port = HttpPeer({});
  const std::string port = std::to_string(peer.port());
  const std::string http = "http://localhost:" + port;
  const std::string https = "https://localhost:" + port;
  const struct {
    std::string name;
    std::string method;
    std::string from;  // the base the redirect is asked of
    int status;
    std::string to;      // the Location's base: empty for a relative one
    std::string landed;  // the method that arrives
    bool body;           // the request's body arrives too
    bool credentials;
    PeerProcess* at;
  } cases[] = {
      {"DELETE, 303", "DELETE", http, 303, "", "GET", false, true, &peer},
      {"POST, 303", "POST", http, 303, "", "GET", false, true, &peer},
      {"POST, 302", "POST", http, 302, "", "GET", false, true, &peer},
      {"POST, 301", "POST", http, 301, "", "GET", false, true, &peer},
      {"DELETE, 302", "DELETE", http, 302, "", "DELETE", false, true, &peer},
      {"POST, 307", "POST", http, 307, "", "POST", true, true, &peer},
      {"POST, 308", "POST", http, 308, "", "POST", true, true, &peer},
      {"DELETE, 308", "DELETE", http, 308, "", "DELETE", false, true, &peer},
      {"http to https, same host and port", "GET", http, 302, https, "GET", false, true, &peer},
      {"https to http, same host and port", "GET", https, 302, http, "GET", false, false, &peer},
      {"another port", "DELETE", http, 307, "http://localhost:" + std::to_string(other_port.port()), "DELETE", false,
       false, &other_port},
      {"another host", "POST", http, 307, "http://127.0.0.1:" + port, "POST", true, false, &peer},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string landing = "/landing/" + std::to_string(++n);
    const std::string location = EscapedLocation(c.to + landing);
    const std::string body = c.method == "POST" ? "{\"a\":1}" : "";
    auto reply = SendHttpRequest(
        Transport(), Request(c.method, c.from + "/redirect/" + std::to_string(c.status) + "?" + location, body));
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    EXPECT_EQ(reply->status, "200 OK");
    const std::string seen = RequestSeen(*c.at, landing);
    EXPECT_EQ(seen.rfind("REQUEST " + c.landed + " " + landing + "\n", 0), 0u) << seen;
    EXPECT_NE(seen.find(c.to.starts_with("https") || (c.to.empty() && c.from.starts_with("https")) ? "OVER tls"
                                                                                                   : "OVER plain"),
              std::string::npos)
        << seen;
    EXPECT_EQ(seen.find("HEADER Quorbit.api-Token: " + kToken) != std::string::npos, c.credentials) << seen;
    EXPECT_EQ(seen.find("HEADER Quorbit.user: alice") != std::string::npos, c.credentials) << seen;
    EXPECT_EQ(seen.find("BODY " + std::to_string(body.size())) != std::string::npos, c.body || body.empty()) << seen;
    // A body that is dropped takes its Content-Type along.
    EXPECT_EQ(seen.find("HEADER Content-Type:") != std::string::npos, c.method == c.landed) << seen;
  }
}

// The heartbeat, the creation and the termination send from their own threads at once.
TEST(HttpClientTest, RequestsFromSeveralThreadsAtOnce) {
  PeerProcess peer = HttpPeer({});
  const HttpTransport transport = Transport();
  std::vector<std::thread> threads;
  std::vector<std::string> statuses(6);
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] {
      auto reply =
          SendHttpRequest(transport, Request("GET", Base("127.0.0.1", peer.port()) + "/t" + std::to_string(i)));
      statuses[i] = reply ? reply->status + " " + reply->body : reply.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& status : statuses) EXPECT_EQ(status, "200 OK hello");
}

TEST(HttpClientTest, HeaderValuesWithControlCharactersFailBeforeAnythingIsSent) {
  auto request = Request("GET", "http://127.0.0.1:1/x");
  request.headers["Quorbit.user"] = {"alice\r\nX-Injected: 1"};
  auto reply = SendHttpRequest(Transport(), request);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(), "invalid header field value for Quorbit.user");
}

TEST(HttpClientTest, HttpsIsVerifiedAgainstSslCertFile) {
  TestPki pki;
  PeerProcess peer = HttpPeer({"--tls", pki.Path("server.pem"), pki.Path("server.key")});
  const struct {
    std::string trust;
    std::string host;
    std::string error;  // empty: the request succeeds
  } cases[] = {
      {pki.Path("ca.pem"), "localhost", ""},
      {pki.Path("other-ca.pem"), "localhost", "certificate not trusted: unable to get local issuer certificate"},
      {pki.Path("ca.pem"), "127.0.0.1", "certificate not trusted: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trust + " " + c.host);
    ScopedEnv trust("SSL_CERT_FILE", c.trust);
    auto reply = SendHttpRequest(Transport(), Request("GET", Base(c.host, peer.port(), "https") + "/hello"));
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << reply.error().text();
      EXPECT_EQ(reply->body, "hello");
    } else {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.error().text().find(c.error), std::string::npos) << reply.error().text();
    }
  }
}

TEST(HttpClientTest, RootsFromAKnownBundleWhenTheBuiltInPathsHoldNone) {
  TestPki pki;
  net::TrustSources sources;
  sources.builtin_file = pki.Path("missing.pem");
  sources.builtin_dir = pki.Path("missing-dir");
  sources.fallback_files = {pki.Path("also-missing.pem"), pki.Path("ca.pem")};
  auto context = net::NewTlsClientContext(sources);
  ASSERT_TRUE(context.ok()) << context.error().text();
  EXPECT_EQ(context->roots, pki.Path("ca.pem"));

  sources.fallback_files.clear();
  sources.fallback_dirs = {pki.Path("ca-dir")};
  context = net::NewTlsClientContext(sources);
  ASSERT_TRUE(context.ok()) << context.error().text();
  EXPECT_EQ(context->roots, pki.Path("ca-dir"));

  sources.fallback_dirs.clear();
  context = net::NewTlsClientContext(sources);
  ASSERT_FALSE(context.ok());
  EXPECT_NE(context.error().text().find("set SSL_CERT_FILE or SSL_CERT_DIR"), std::string::npos);
}

// tinyproxy, and the same tinyproxy behind stunnel as an https proxy: TLS to the proxy, verified
// with its name; inside it a CONNECT and TLS to the platform, or a plain request forwarded.
TEST(HttpClientTest, ThroughTinyproxyWithBasicAuth) {
  TestPki pki;
  ScopedEnv trust("SSL_CERT_FILE", pki.Path("ca.pem"));
  test::HttpsProxy proxy("proxyuser", "s3cret-pw", pki.Path("server.pem"), pki.Path("server.key"));
  PeerProcess plain = HttpPeer({});
  PeerProcess secure = HttpPeer({"--tls", pki.Path("server.pem"), pki.Path("server.key")});
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.plain_port());
  const std::string tls_port = std::to_string(proxy.tls_port());
  const std::string tls_at = "@localhost:" + tls_port;
  const std::string http_url = Base("127.0.0.1", plain.port()) + "/hello";
  const std::string https_url = Base("localhost", secure.port(), "https") + "/hello";
  const struct {
    std::string name;
    std::string proxy;
    std::string url;
    std::string status;  // empty: an error holding `error`
    std::string error;
    std::chrono::seconds limit = 30s;
  } cases[] = {
      {"forwarded", "http://proxyuser:s3cret-pw" + at, http_url, "200 OK", ""},
      {"CONNECT", "http://proxyuser:s3cret-pw" + at, https_url, "200 OK", ""},
      {"no scheme", "proxyuser:s3cret-pw" + at, https_url, "200 OK", ""},
      {"wrong password, forwarded", "http://proxyuser:wr0ng-pw" + at, http_url, "401 Unauthorized", ""},
      {"wrong password, CONNECT", "http://corp:p@ss/2!" + at, https_url, "", "the proxy answered 401 Unauthorized"},
      {"https proxy, CONNECT", "https://proxyuser:s3cret-pw" + tls_at, https_url, "200 OK", ""},
      {"https proxy, forwarded", "https://proxyuser:s3cret-pw" + tls_at, http_url, "200 OK", ""},
      {"https proxy, wrong password", "https://proxyuser:wr0ng-pw" + tls_at, https_url, "",
       "the proxy answered 401 Unauthorized"},
      {"https proxy whose name is not in its certificate", "https://proxyuser:s3cret-pw@127.0.0.1:" + tls_port,
       https_url, "",
       "proxy 127.0.0.1:" + tls_port + ": tls handshake with 127.0.0.1:" + tls_port +
           ": certificate not trusted: IP address mismatch"},
      {"https proxy that speaks no TLS", "https://proxyuser:s3cret-pw" + at, https_url, "",
       "tls handshake with 127.0.0.1:" + std::to_string(proxy.plain_port()) + ": no answer within 1s", 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = SendHttpRequest(Transport(c.proxy, c.limit), Request("GET", c.url));
    if (c.status.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.error().text().find(c.error), std::string::npos) << reply.error().text();
      for (const char* secret : {"p@ss", "ss/2", "wr0ng", "s3cret"}) {
        EXPECT_EQ(reply.error().text().find(secret), std::string::npos) << reply.error().text();
      }
    } else {
      ASSERT_TRUE(reply.ok()) << reply.error().text();
      EXPECT_EQ(reply->status, c.status);
    }
  }
  // Forwarded requests name the proxy; the platform's headers arrive unchanged.
  const std::string seen = plain.Output("HEADER Via:");
  EXPECT_NE(seen.find("HEADER Via:"), std::string::npos) << seen;
  EXPECT_NE(seen.find("HEADER Quorbit.api-Token: " + kToken), std::string::npos) << seen;

  // tinyproxy takes only plain passwords: the HTTP peer, standing in for a proxy, shows what a
  // password with an unencoded "@" and "/" becomes on the wire.
  auto reply = SendHttpRequest(Transport("corp:p@ss/1!@127.0.0.1:" + std::to_string(plain.port())),
                               Request("GET", "http://platform.example/hello"));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  const std::string forwarded = plain.Output("REQUEST GET http://platform.example/hello");
  EXPECT_NE(forwarded.find("HEADER Proxy-Authorization: Basic Y29ycDpwQHNzLzEh"), std::string::npos) << forwarded;
}

// A password with an unencoded "@" or "/" in the base URI: the request goes to the host, with
// the password as the user meant it, and no error text shows it.
TEST(HttpClientTest, BaseUriWithAnUnencodedPasswordReachesItsHost) {
  PeerProcess peer = HttpPeer({});
  const std::string closed = std::to_string(test::FreePort());
  const struct {
    std::string server;
    std::string authorization;  // empty: the request fails
  } cases[] = {
      {"http://user:pa@ss@127.0.0.1:" + std::to_string(peer.port()) + "/api", "Basic dXNlcjpwYUBzcw=="},
      {"user:PW77/x@127.0.0.1:" + std::to_string(peer.port()) + "/api", "Basic dXNlcjpQVzc3L3g="},
      {"http://user:pa@ss@127.0.0.1:" + closed + "/api", ""},
      {"http://user:PW77/x@127.0.0.1:" + closed + "/api", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string server = NormalisedServer(c.server);
    auto reply = SendHttpRequest(Transport(), Request("GET", server + "/heartbeat"));
    if (c.authorization.empty()) {
      ASSERT_FALSE(reply.ok());
      EXPECT_NE(reply.error().text().find("dial tcp 127.0.0.1:" + closed), std::string::npos) << reply.error().text();
      for (const char* secret : {"pa@ss", "ss@", "PW77", "pa%40ss"}) {
        EXPECT_EQ(reply.error().text().find(secret), std::string::npos) << reply.error().text();
      }
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    const std::string seen = peer.Output("HEADER Authorization: " + c.authorization);
    EXPECT_NE(seen.find("REQUEST GET /api/heartbeat"), std::string::npos) << seen;
  }
}

TEST(HttpClientTest, ProxyThatNeverAnswersEndsAtTheConnectLimit) {
  // A listener that accepts and never answers: the kernel completes the TCP handshake.
  PeerProcess silent({"/usr/bin/python3", "-c",
                      "import socket,time\n"
                      "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(8)\n"
                      "print('LISTENING', s.getsockname()[1], flush=True)\n"
                      "conns=[]\n"
                      "while True: conns.append(s.accept())\n"});
  const std::string proxy = "http://u:pw@127.0.0.1:" + std::to_string(silent.port());
  // Through CONNECT the answer belongs to the connect: the limit ends it. (A forwarded plain
  // request is under way once sent, and a request has no overall limit.)
  const auto start = std::chrono::steady_clock::now();
  auto reply = SendHttpRequest(Transport(proxy, 1s), Request("GET", "https://platform.example/api"));
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().text().find("CONNECT platform.example:443: no answer within 1s"), std::string::npos)
      << reply.error().text();
  EXPECT_EQ(reply.error().text().find("pw@"), std::string::npos) << reply.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace qb
