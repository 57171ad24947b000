// The SSH client against golang.org/x/crypto/ssh's server (tests/ssh/peers/go_server).
#include <openssl/evp.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "peer.h"

namespace qb::ssh::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

PeerProcess StartGoServer(std::vector<std::string> args = {}) {
  args.insert(args.begin(), QB_SSH_GO_SERVER);
  return PeerProcess(std::move(args));
}

std::string Md5Fingerprint(std::span<const uint8_t> blob) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &n, EVP_md5(), nullptr);
  std::string out;
  char part[4];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", digest[i]);
    out += part;
  }
  return out;
}

std::string BigEndian64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

TEST(SshGoServer, HandshakeTriesNoneThenPasswordAndHandsOverTheHostKey) {
  PeerProcess server = StartGoServer({"-user", "tester", "-password", "s3cret"});
  std::string fingerprint;
  RunCoroutine([&]() -> asio::awaitable<void> {
    ClientSettings config = BridgeConfig();
    config.user = "tester";
    config.password = "s3cret";
    config.verify_host_key = [&](std::span<const uint8_t> blob) -> Result<> {
      fingerprint = Md5Fingerprint(blob);
      return Ok();
    };
    auto connection = co_await Connect(server.port(), config);
    CO_ASSERT(connection.ok());
    EXPECT_EQ((*connection)->key_exchanges(), 1);
    EXPECT_TRUE((*connection)->Close().ok());
    Result<> cause = co_await (*connection)->Wait();
    EXPECT_TRUE(!cause.ok() && cause.error().text() == "ssh: connection closed");
  });
  const std::string out = server.Output("CONNECTION-END");
  EXPECT_NE(out.find("HOSTKEY " + fingerprint + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("CLIENT-VERSION SSH-quorbit-v0.1-client\n"), std::string::npos) << out;
  const size_t none = out.find("AUTH none false");
  const size_t password = out.find("AUTH password true");
  EXPECT_NE(none, std::string::npos) << out;
  EXPECT_NE(password, std::string::npos) << out;
  EXPECT_LT(none, password) << out;
}

TEST(SshGoServer, AuthenticationOutcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> server_args;
    std::string password;
    bool accepted;
  };
  const Case cases[] = {
      {"bridge credentials", {"-password", ""}, "", true},
      {"wrong password", {"-password", "s3cret"}, "guess", false},
      {"server refuses all", {"-refuse"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess server = StartGoServer(c.server_args);
    RunCoroutine([&]() -> asio::awaitable<void> {
      ClientSettings config = BridgeConfig();
      config.password = c.password;
      auto connection = co_await Connect(server.port(), config);
      EXPECT_EQ(connection.ok(), c.accepted);
      if (!connection.ok()) {
        EXPECT_NE(connection.error().text().find("unable to authenticate"), std::string::npos)
            << connection.error().text();
        EXPECT_EQ(connection.error().kind(), ErrorKind::kAuthenticationRefused);
        // The secret never shows in the error.
        if (!c.password.empty()) {
          EXPECT_EQ(connection.error().text().find(c.password), std::string::npos);
        }
      } else {
        (void)(*connection)->Close();
      }
    });
  }
}

TEST(SshGoServer, HostKeyRefusalEndsTheHandshakeWithTheCallbacksError) {
  PeerProcess server = StartGoServer();
  RunCoroutine([&]() -> asio::awaitable<void> {
    ClientSettings config = BridgeConfig();
    config.verify_host_key = [](std::span<const uint8_t>) -> Result<> { return Error("Invalid fingerprint (ab:cd)"); };
    auto connection = co_await Connect(server.port(), config);
    CO_ASSERT(!connection.ok());
    EXPECT_NE(connection.error().text().find("Invalid fingerprint (ab:cd)"), std::string::npos);
    EXPECT_EQ(connection.error().kind(), ErrorKind::kOther);
  });
  EXPECT_NE(server.Output("HANDSHAKE-ERROR").find("HANDSHAKE-ERROR"), std::string::npos);
}

TEST(SshGoServer, ChannelsOpenedByEitherSide) {
  PeerProcess server = StartGoServer();
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect(server.port());
    CO_ASSERT(connection.ok());
    Connection& conn = **connection;

    // Our channel, with data both ways and EOF.
    auto echo = co_await conn.OpenChannel("echo");
    CO_ASSERT(echo.ok());
    auto [ec, n] = co_await (*echo)->Write(asio::buffer(std::string_view("hello over ssh")));
    EXPECT_FALSE(ec);
    (*echo)->CloseWrite();
    EXPECT_EQ(co_await ReadAll(**echo), "hello over ssh");

    // Rejections carry the server's reason.
    auto rejected = co_await conn.OpenChannel("reject-me", "extra");
    CO_ASSERT(!rejected.ok());
    EXPECT_NE(rejected.error().text().find("not today"), std::string::npos) << rejected.error().text();
    EXPECT_EQ(rejected.error().kind(), ErrorKind::kChannelRejected);

    // The server's channels, of a custom type with extra data: accepted, then rejected.
    for (bool accept : {true, false}) {
      auto reverse = co_await conn.OpenChannel("reverse", "extra-" + std::to_string(accept));
      CO_ASSERT(reverse.ok());
      std::optional<IncomingChannel> incoming = co_await conn.NextIncomingChannel();
      CO_ASSERT(incoming.has_value());
      EXPECT_EQ(incoming->type(), "quorbit-reverse");
      EXPECT_EQ(incoming->extra_data(), "extra-" + std::to_string(accept));
      if (accept) {
        auto channel = co_await incoming->Accept();
        CO_ASSERT(channel.ok());
        EXPECT_EQ(co_await ReadAll(**channel), "ping");
        auto [write_ec, written] = co_await (*channel)->Write(asio::buffer(std::string_view("pong")));
        EXPECT_FALSE(write_ec);
        (*channel)->Close();
        EXPECT_EQ(co_await ReadAll(**reverse), "ok:pong");
      } else {
        co_await incoming->Reject(kOpenConnectFailed, "go away");
        EXPECT_EQ(co_await ReadAll(**reverse), "rejected:2:go away");
      }
    }
    (void)conn.Close();
  });
}

TEST(SshGoServer, RequestsThatWantAReplyGetAFailure) {
  PeerProcess server = StartGoServer();
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect(server.port());
    CO_ASSERT(connection.ok());
    auto channel = co_await (*connection)->OpenChannel("requests");
    CO_ASSERT(channel.ok());
    EXPECT_EQ(co_await ReadAll(**channel), "channel:false global:false");
    (void)(*connection)->Close();
  });
}

// 64 MiB each way at once, while key re-exchanges started by the server or by us happen in the
// middle of the traffic.
TEST(SshGoServer, BulkTransferBothWaysSurvivesKeyReexchanges) {
  struct Case {
    std::string name;
    std::vector<std::string> server_args;
    uint64_t client_rekey_bytes;
  };
  const Case cases[] = {
      {"started by the server", {"-rekey-bytes", std::to_string(8 << 20)}, 1ull << 30},
      {"started by us", {}, 8 << 20},
  };
  constexpr size_t kSize = 64 << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerProcess server = StartGoServer(c.server_args);
    RunCoroutine(
        [&]() -> asio::awaitable<void> {
          ClientSettings config = BridgeConfig();
          config.rekey_after_bytes = c.client_rekey_bytes;
          auto connection = co_await Connect(server.port(), config);
          CO_ASSERT(connection.ok());
          Connection& conn = **connection;

          auto upload = [&]() -> asio::awaitable<void> {
            auto sink = co_await conn.OpenChannel("sha256");
            CO_ASSERT(sink.ok());
            const std::vector<uint8_t> data = PseudoRandom(kSize, 7);
            auto [ec, n] = co_await (*sink)->Write(asio::buffer(data));
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(n, kSize);
            (*sink)->CloseWrite();
            EXPECT_EQ(co_await ReadAll(**sink), Sha256Hex(data));
          };
          auto download = [&]() -> asio::awaitable<void> {
            auto source = co_await conn.OpenChannel("source", BigEndian64(kSize));
            CO_ASSERT(source.ok());
            net::error_code ec;
            const std::string got = co_await ReadAll(**source, &ec);
            EXPECT_FALSE(ec) << ec.message();
            CO_ASSERT(got.size() == kSize + 32);
            unsigned char digest[32];
            unsigned int n = 0;
            EVP_Digest(got.data(), kSize, digest, &n, EVP_sha256(), nullptr);
            EXPECT_EQ(std::memcmp(digest, got.data() + kSize, 32), 0);
          };
          co_await (upload() && download());
          EXPECT_GE(conn.key_exchanges(), 4);
          (void)conn.Close();
        },
        std::chrono::seconds(600));
  }
}

TEST(SshGoServer, ServerEndingTheConnectionIsACleanEnd) {
  PeerProcess server = StartGoServer();
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect(server.port());
    CO_ASSERT(connection.ok());
    Connection& conn = **connection;
    auto echo = co_await conn.OpenChannel("echo");
    CO_ASSERT(echo.ok());
    auto hang_up = co_await conn.OpenChannel("hang-up");
    EXPECT_FALSE(hang_up.ok());
    EXPECT_TRUE((co_await conn.Wait()).ok());
    EXPECT_FALSE((co_await conn.NextIncomingChannel()).has_value());
    net::error_code ec;
    co_await ReadAll(**echo, &ec);
    EXPECT_TRUE(ec);
    auto after_end = co_await conn.OpenChannel("echo");
    CO_ASSERT(!after_end.ok());
    EXPECT_EQ(after_end.error().kind(), ErrorKind::kClosed);
    EXPECT_FALSE(conn.Close().ok()) << "a second close reports an error";
  });
}

TEST(SshGoServer, CloseFromAnotherThreadEndsEverythingPending) {
  PeerProcess server = StartGoServer();
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect(server.port());
    CO_ASSERT(connection.ok());
    std::shared_ptr<Connection> conn = *connection;
    auto echo = co_await conn->OpenChannel("echo");
    CO_ASSERT(echo.ok());
    std::thread closer([conn] { EXPECT_TRUE(conn->Close().ok()); });
    auto pending_read = [&]() -> asio::awaitable<void> {
      net::error_code ec;
      co_await ReadAll(**echo, &ec);
      EXPECT_TRUE(ec);
    };
    auto pending_incoming = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE((co_await conn->NextIncomingChannel()).has_value());
    };
    co_await (pending_read() && pending_incoming());
    closer.join();
    Result<> cause = co_await conn->Wait();
    CO_ASSERT(!cause.ok());
    EXPECT_EQ(cause.error().text(), "ssh: connection closed");
    EXPECT_EQ(cause.error().kind(), ErrorKind::kClosed);
    EXPECT_FALSE(conn->Close().ok());
  });
}

}  // namespace
}  // namespace qb::ssh::test
