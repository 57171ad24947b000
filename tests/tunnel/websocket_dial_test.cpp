#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "net/proxy_policy.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "tunnel/websocket_byte_stream.h"
#include "tunnel/websocket_dial.h"
#include "tunnel_test_support.h"

namespace qb::tunnel {
namespace {

using namespace test;
using qb::test::ChildProcess;
using qb::test::ProcessOptions;
using qb::test::RunOrThrow;
using qb::test::ScopedEnv;
using qb::test::TempDir;
using qb::test::TestPki;

std::string Url(const std::string& host, int port) {
  return "ws://" + host + ":" + std::to_string(port) + "/connect/cypress/ID/cdptunnel";
}

class WebSocketDialTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<WebSocketByteStream>> Dial(const std::string& url, WebSocketDialOptions options = {}) {
    auto dialled = io_.Run(DialWebSocket(url, std::move(options)));
    if (!dialled) return std::move(dialled).error();
    return std::make_shared<WebSocketByteStream>(std::move(dialled).value(), nullptr);
  }

  // A round trip through an echoing peer proves the connection carries the stream.
  std::string Echo(const std::shared_ptr<WebSocketByteStream>& conn, const std::string& data) {
    return io_.Run([](std::shared_ptr<WebSocketByteStream> c, std::string d) -> asio::awaitable<std::string> {
      if (auto w = co_await c->Write(asio::buffer(d)); w.ec) co_return "write failed";
      std::string back(d.size(), '\0');
      const auto r = co_await c->ReadSome(asio::buffer(back));
      back.resize(r.bytes);
      c->Close();
      co_return back;
    }(conn, data));
  }

  IoThread io_;
};

// --- TLS ---------------------------------------------------------------------------------------

TEST_F(WebSocketDialTest, WssIsVerifiedAgainstTheTrustedRootsAndTheServerName) {
  TestPki pki;
  Peer peer({"ws", "--echo", "--tls", pki.Path("server.pem"), pki.Path("server.key")});
  const std::string port = std::to_string(peer.port());
  const struct {
    const char* name;
    const char* env;
    std::string trust;
    std::string host;
    const char* error;  // nullptr: the dial succeeds
  } cases[] = {
      {"authority in SSL_CERT_FILE", "SSL_CERT_FILE", pki.Path("ca.pem"), "localhost", nullptr},
      {"authority in SSL_CERT_DIR", "SSL_CERT_DIR", pki.Path("ca-dir"), "localhost", nullptr},
      {"unknown authority", "SSL_CERT_FILE", pki.Path("other-ca.pem"), "localhost", "certificate not trusted"},
      {"name not in the certificate", "SSL_CERT_FILE", pki.Path("ca.pem"), "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust(c.env, c.trust);
    auto conn = Dial("wss://" + c.host + ":" + port + "/connect/cypress/ID/cdptunnel");
    if (c.error == nullptr) {
      ASSERT_TRUE(conn.ok()) << conn.error().text();
      EXPECT_EQ(Echo(conn.value(), "over tls"), "over tls");
      EXPECT_TRUE(peer.WaitFor("SNI localhost\n"));
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_NE(conn.error().text().find(c.error), std::string::npos) << conn.error().text();
    }
  }
}

// --- servers that answer wrongly ---------------------------------------------------------------

TEST_F(WebSocketDialTest, BadAnswersFailTheDialWithAClearErrorWithinTheLimit) {
  Peer refusing({"ws", "--status", "403"});
  Peer deflate({"ws", "--extension", "permessage-deflate; client_max_window_bits"});
  Peer wrong_accept({"raw", "--reply",
                     Hex("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")});
  Peer no_upgrade({"raw", "--reply", Hex("HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive\r\n\r\n")});
  Peer garbage({"raw", "--reply", Hex("SSH-2.0-not-http\r\n\r\n")});
  Peer silent({"raw"});
  const int nobody = qb::test::FreePort();
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {Url("127.0.0.1", refusing.port()), "bad handshake: the server answered 403 Forbidden"},
      {Url("127.0.0.1", deflate.port()),
       "the server chose the extension \"permessage-deflate; client_max_window_bits\", which was not offered"},
      {Url("127.0.0.1", wrong_accept.port()), "websocket: bad handshake: wrong Sec-WebSocket-Accept"},
      {Url("127.0.0.1", no_upgrade.port()), "websocket: bad handshake: the answer does not upgrade to WebSocket"},
      {Url("127.0.0.1", garbage.port()), "websocket handshake: "},
      {Url("127.0.0.1", silent.port()), "websocket handshake: no answer within 1s"},
      {Url("127.0.0.1", nobody), "dial tcp 127.0.0.1:" + std::to_string(nobody) + ": "},
      {"http://127.0.0.1:1/connect", "malformed ws or wss URL"},
  };
  for (const auto& c : cases) {
    WebSocketDialOptions options;
    options.limit = 1s;
    auto conn = Dial(c.url, options);
    ASSERT_FALSE(conn.ok()) << c.url;
    EXPECT_NE(conn.error().text().find(c.error), std::string::npos) << conn.error().text();
    EXPECT_EQ(conn.error().text().rfind("dial ", 0), 0u) << conn.error().text();
  }
}

TEST_F(WebSocketDialTest, AnotherSubprotocolInTheAnswerIsTakenAndNotedAtDebugLevel) {
  // The server names another version of the platform's side; the tunnel works all the same.
  Peer other({"ws", "--subprotocol", "other-v9", "--echo"});
  const auto log = std::make_shared<LogCapture>();
  Logger logger(log, "proxytunnel");
  logger.set_debug(true);
  WebSocketDialOptions options;
  options.logger = &logger;
  auto conn = Dial(Url("127.0.0.1", other.port()), options);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  EXPECT_EQ(Echo(conn.value(), "SSH-2.0-x\r\n"), "SSH-2.0-x\r\n");
  EXPECT_EQ(log->Count("proxytunnel: websocket: the server answered the subprotocol \"other-v9\" to the offered "
                       "\"quorbit-v0.1\"\n"),
            1)
      << log->Text();

  // The offered one is taken without a word.
  Peer same({"ws", "--echo"});
  auto plain = Dial(Url("127.0.0.1", same.port()), options);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(Echo(plain.value(), "x"), "x");
  EXPECT_EQ(log->Count("subprotocol"), 1) << log->Text();
}

// --- proxies -----------------------------------------------------------------------------------

struct ProxyCase {
  std::string name;
  std::string proxy;
  std::string url;
  std::string error;  // empty: the dial succeeds
  std::chrono::seconds limit = 30s;
};

class ProxyDialTest : public WebSocketDialTest {
 protected:
  void RunCases(const std::vector<ProxyCase>& cases, const std::vector<std::string>& secrets) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      WebSocketDialOptions options;
      options.limit = c.limit;
      auto proxy = net::ParseProxyUrl(c.proxy);
      Result<std::shared_ptr<WebSocketByteStream>> conn = proxy.ok() ? Error("") : proxy.error();
      if (proxy) {
        options.proxy = proxy.value();
        conn = Dial(c.url, options);
      }
      if (c.error.empty()) {
        ASSERT_TRUE(conn.ok()) << conn.error().text();
        EXPECT_EQ(Echo(conn.value(), "via proxy"), "via proxy");
        continue;
      }
      ASSERT_FALSE(conn.ok());
      const std::string& text = conn.error().text();
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }

  TempDir dir_;
  Peer target_{{"ws", "--echo"}};
};

TEST_F(ProxyDialTest, HttpConnectWithBasicAuthorisationOnlyWhenUserAndPasswordAreGiven) {
  const int port = qb::test::FreePort();
  const std::string config = dir_.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                              "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                                                              "Allow 127.0.0.1\nBasicAuth proxyuser s3cret-pw\n"
                                                              "LogLevel Info\n");
  Daemon tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", config});
  ASSERT_TRUE(WaitUntilListening(port)) << tinyproxy.Log();
  Peer garbage({"raw", "--reply", Hex("garbage without a status line\r\n\r\n")});
  Peer silent({"raw"});
  const std::string at = "@127.0.0.1:" + std::to_string(port);
  const std::string target = Url("127.0.0.1", target_.port());
  RunCases(
      {
          {"user and password", "http://proxyuser:s3cret-pw" + at, target, ""},
          {"host name target", "http://proxyuser:s3cret-pw" + at, Url("localhost", target_.port()), ""},
          {"no scheme means http", "proxyuser:s3cret-pw" + at, target, ""},
          {"encoded password", "http://proxyuser:s3cret%2Dpw" + at, target, ""},
          {"unencoded @ and / in a wrong password", "corp:p@ss/1!" + at, target, "the proxy answered 401"},
          {"wrong password", "http://proxyuser:wr0ng-pw" + at, target, "the proxy answered 401 Unauthorized"},
          {"user without password sends no authorisation", "http://proxyuser" + at, target,
           "the proxy answered 407 Proxy Authentication Required"},
          {"no credentials", "http://127.0.0.1:" + std::to_string(port), target, "the proxy answered 407"},
          {"garbage answer", "http://proxyuser:s3cret-pw@127.0.0.1:" + std::to_string(garbage.port()), target,
           "CONNECT 127.0.0.1:" + std::to_string(target_.port()) + ": "},
          {"no answer", "http://proxyuser:s3cret-pw@127.0.0.1:" + std::to_string(silent.port()), target,
           "no answer within 1s", 1s},
          {"other scheme", "https://proxyuser:s3cret-pw" + at, target, "proxy: unknown scheme: https"},
      },
      {"proxyuser", "s3cret-pw", "wr0ng-pw", "p@ss", "ss/1"});
}

// The SOCKS5 server checks user names and passwords against the system's accounts, so the test
// uses an account of its own with a password set for this run.
std::optional<std::string> PrepareSocksAccount(const std::string& user) {
  if (::geteuid() != 0) return std::nullopt;
  if (::getpwnam(user.c_str()) == nullptr) {
    RunOrThrow({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user});
  }
  std::random_device random;
  const std::string password = "pw-" + std::to_string(random()) + std::to_string(random());
  ProcessOptions hash;
  hash.argv = {"/usr/bin/openssl", "passwd", "-6", password};
  hash.env = qb::test::BaseEnvironment();
  auto hashed = qb::test::RunProcess(hash);
  if (hashed.exit_status != 0) return std::nullopt;
  while (!hashed.out.empty() && hashed.out.back() == '\n') hashed.out.pop_back();
  RunOrThrow({"/usr/sbin/usermod", "--password", hashed.out, user});
  return password;
}

TEST_F(ProxyDialTest, Socks5WithUserAndPassword) {
  const std::string user = "qbsocks5test";
  const auto password = PrepareSocksAccount(user);
  if (!password) GTEST_SKIP() << "needs root to set up the SOCKS5 server's account " << user;
  const int port = qb::test::FreePort();
  const int blocked = qb::test::FreePort();
  const std::string config =
      dir_.Write("danted.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                                    "\nexternal: 127.0.0.1\nsocksmethod: username\nclientmethod: none\n"
                                    "user.privileged: root\nuser.unprivileged: nobody\n"
                                    "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                                    "socks block { from: 0.0.0.0/0 to: 127.0.0.1/32 port = " +
                                    std::to_string(blocked) +
                                    " }\n"
                                    "socks pass { from: 127.0.0.1/32 to: 0.0.0.0/0 command: connect }\n");
  Daemon danted({"/usr/sbin/danted", "-f", config, "-p", dir_.path() + "/danted.pid"});
  ASSERT_TRUE(WaitUntilListening(port)) << danted.Log();
  Peer garbage({"raw", "--any", "--reply", Hex("HTTP/1.1 400 Bad Request\r\n\r\n")});
  const std::string proxy = "socks5://" + user + ":" + *password + "@127.0.0.1:" + std::to_string(port);
  const std::string target = Url("127.0.0.1", target_.port());
  RunCases(
      {
          {"user and password", proxy, target, ""},
          {"host name resolved by the proxy", proxy, Url("localhost", target_.port()), ""},
          {"wrong password", "socks5://" + user + ":wr0ng-pw@127.0.0.1:" + std::to_string(port), target,
           "user name and password refused"},
          {"refused destination", proxy, Url("127.0.0.1", blocked), "connection not allowed by ruleset"},
          {"not a SOCKS5 server", "socks5://" + user + ":" + *password + "@127.0.0.1:" + std::to_string(garbage.port()),
           target, "not a SOCKS5 answer"},
      },
      {user, *password, "wr0ng-pw"});
}

}  // namespace
}  // namespace qb::tunnel
