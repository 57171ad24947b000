// The SSH client against asyncssh servers that each allow one algorithm only, so that every
// algorithm the client offers is negotiated and used once.
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "peer.h"

namespace qb::ssh::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

struct Row {
  std::string kex;
  std::string host_key;
  std::string cipher;
  std::string mac;

  std::string Name() const { return kex + host_key + cipher + (mac.empty() ? "" : "+" + mac); }
};

std::vector<Row> AlgorithmRows() {
  std::vector<Row> rows;
  for (const char* kex : {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                          "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group14-sha256"}) {
    rows.push_back({kex, "", "", ""});
  }
  for (const char* host_key : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                               "rsa-sha2-512", "rsa-sha2-256"}) {
    rows.push_back({"", host_key, "", ""});
  }
  for (const char* aead : {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    rows.push_back({"", "", aead, ""});
  }
  for (const char* ctr : {"aes128-ctr", "aes192-ctr", "aes256-ctr"}) {
    for (const char* mac : {"hmac-sha2-256-etm@openssh.com", "hmac-sha2-512-etm@openssh.com", "hmac-sha2-256",
                            "hmac-sha2-512", "hmac-sha1-etm@openssh.com", "hmac-sha1"}) {
      rows.push_back({"", "", ctr, mac});
    }
  }
  return rows;
}

// Servers that offer only what the client must not take: SHA-1 key exchange and signatures.
std::vector<Row> WeakRows() { return {{"diffie-hellman-group14-sha1", "", "", ""}, {"", "ssh-rsa", "", ""}}; }

std::string ServerJson(const std::string& name, const Row& r) {
  return "{\"name\":\"" + name + "\",\"kex\":\"" + r.kex + "\",\"host_key\":\"" + r.host_key + "\",\"cipher\":\"" +
         r.cipher + "\",\"mac\":\"" + r.mac + "\"}";
}

std::string ServersJson(const std::vector<Row>& rows) {
  std::string json = "[";
  for (size_t i = 0; i < rows.size(); ++i) json += ServerJson(std::to_string(i), rows[i]) + ",";
  const std::vector<Row> weak = WeakRows();
  for (size_t i = 0; i < weak.size(); ++i) json += ServerJson("weak" + std::to_string(i), weak[i]) + ",";
  json += "{\"name\":\"refusing\",\"refuse\":true}]";
  return json;
}

int PortOf(const std::string& output, const std::string& name) {
  const size_t at = output.find("PORT " + name + " ");
  return at == std::string::npos ? 0 : std::stoi(output.substr(at + 6 + name.size()));
}

// A "direct-tcpip" channel's type-specific data: target host and port, originator and port.
std::string DirectTcpipExtra() {
  std::string out;
  auto add_string = [&out](std::string_view s) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((s.size() >> shift) & 0xff);
    out += s;
  };
  auto add_uint32 = [&out](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  };
  add_string("localhost");
  add_uint32(7);
  add_string("127.0.0.1");
  add_uint32(40000);
  return out;
}

// asyncssh accepts only protocol versions 2.0 and 1.99 in the client's version line.
ClientSettings AsyncsshConfig() {
  ClientSettings config = BridgeConfig();
  config.client_version = "SSH-2.0-quorbit-test";
  return config;
}

class SshAsyncssh : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rows_ = new std::vector<Row>(AlgorithmRows());
    servers_ = new PeerProcess({"/usr/bin/python3", QB_SSH_ASYNCSSH_SERVER, ServersJson(*rows_)});
  }
  static void TearDownTestSuite() {
    delete servers_;
    delete rows_;
  }

  static std::vector<Row>* rows_;
  static PeerProcess* servers_;
};

std::vector<Row>* SshAsyncssh::rows_ = nullptr;
PeerProcess* SshAsyncssh::servers_ = nullptr;

TEST_F(SshAsyncssh, EveryAlgorithmMovesDataBothWays) {
  const std::string output = servers_->Output();
  // More than the 2 MiB window, so that both sides wait for window adjustments.
  const std::vector<uint8_t> data = PseudoRandom(3 << 20, 11);
  for (size_t i = 0; i < rows_->size(); ++i) {
    const Row& row = (*rows_)[i];
    SCOPED_TRACE(row.Name());
    const int port = PortOf(output, std::to_string(i));
    ASSERT_NE(port, 0) << output;
    RunCoroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await Connect(port, AsyncsshConfig());
      CO_ASSERT(connection.ok());
      if (!connection.ok()) co_return;
      auto channel = co_await (*connection)->OpenChannel("direct-tcpip", DirectTcpipExtra());
      CO_ASSERT(channel.ok());
      auto send = [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await (*channel)->Write(asio::buffer(data));
        EXPECT_FALSE(ec) << ec.message();
        (*channel)->CloseWrite();
      };
      auto receive = [&]() -> asio::awaitable<void> {
        const std::string echoed = co_await ReadAll(**channel);
        EXPECT_EQ(echoed.size(), data.size());
        EXPECT_TRUE(echoed.size() == data.size() && std::memcmp(echoed.data(), data.data(), data.size()) == 0);
      };
      co_await (send() && receive());
      (void)(*connection)->Close();
    });
  }
}

TEST_F(SshAsyncssh, Sha1KeyExchangeAndRsaSha1SignaturesAreNotNegotiated) {
  const std::vector<Row> weak = WeakRows();
  for (size_t i = 0; i < weak.size(); ++i) {
    SCOPED_TRACE(weak[i].Name());
    const int port = PortOf(servers_->Output(), "weak" + std::to_string(i));
    ASSERT_NE(port, 0);
    RunCoroutine([&]() -> asio::awaitable<void> {
      auto connection = co_await Connect(port, AsyncsshConfig());
      EXPECT_FALSE(connection.ok());
      if (connection.ok()) (void)(*connection)->Close();
    });
  }
}

TEST_F(SshAsyncssh, RefusedAuthenticationSaysUnableToAuthenticate) {
  const int port = PortOf(servers_->Output(), "refusing");
  ASSERT_NE(port, 0);
  RunCoroutine([&]() -> asio::awaitable<void> {
    auto connection = co_await Connect(port, AsyncsshConfig());
    CO_ASSERT(!connection.ok());
    EXPECT_NE(connection.error().text().find("unable to authenticate"), std::string::npos) << connection.error().text();
    EXPECT_EQ(connection.error().kind(), ErrorKind::kAuthenticationRefused);
  });
}

}  // namespace
}  // namespace qb::ssh::test
