// Many proxied connections at once through the reverse tunnel, every byte checked: the test plays
// the remote browser on the emulator's proxy port, and Cypress's proxy is an echo server that
// hashes what each connection brought.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>

#include "e2e_support.h"
#include "support/descriptors.h"

namespace qb::e2e {
namespace {

using nlohmann::json;

constexpr int kConnections = 200;
constexpr size_t kPayload = 256 * 1024;

// One connection of the remote browser: sends its slice of the pool and reads the echo back.
struct ProxiedConnection {
  int fd = -1;
  std::string_view payload;
  size_t sent = 0;
  bool half_close = false;
  std::string received;
  bool ended = false;
};

int ConnectNonBlocking(int port) {
  const int fd = test::NewTcpSocket(/*nonblocking=*/true);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs every connection to its end in one poll loop; false when the limit passed first.
bool RunAll(std::vector<ProxiedConnection>& connections, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<ProxiedConnection*> owners;
    for (auto& c : connections) {
      if (c.ended) continue;
      short events = POLLIN;
      if (c.sent < c.payload.size()) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
      owners.push_back(&c);
    }
    if (fds.empty()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      ProxiedConnection& c = *owners[i];
      if (fds[i].revents & POLLOUT) {
        const ssize_t n = ::send(c.fd, c.payload.data() + c.sent, c.payload.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) c.sent += static_cast<size_t>(n);
        // Half of the clients say they are done sending, as many HTTP clients do; their echo
        // must still come back whole.
        if (c.half_close && c.sent == c.payload.size()) ::shutdown(c.fd, SHUT_WR);
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[65536];
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.received.append(buffer, static_cast<size_t>(n));
          // Like a browser, the connection is closed once the answer is complete.
          if (c.received.size() >= c.payload.size()) {
            ::close(c.fd);
            c.fd = -1;
            c.ended = true;
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.ended = true;
        }
      }
    }
  }
}

// A session whose proxy tunnel reaches an echo server standing in for Cypress's proxy.
class ProxyLoadTest : public ::testing::Test {
 protected:
  explicit ProxyLoadTest(bool read_console = true)
      : bridge{SessionSettings(emulator),
               CypressChromeArgs(test::FreePort(), cypress_proxy.port(), "/tmp/cy/run-4242"),
               {},
               read_console} {}

  // The remote browser's proxy port, once the emulator listens there.
  int ProxyPort() {
    EXPECT_EQ(emulator.Events("event=proxy-listening", 1, 60000).size(), 1u) << bridge.Log();
    return ProxyPortOf(emulator);
  }

  // `count` short connections of the remote browser one after the other, each echoed whole,
  // after a first one that opens what lives for the whole session; the bridge's descriptors are
  // counted before and after them.
  void ShortConnections(int count) {
    const int proxy_port = ProxyPort();
    const auto one_connection = [&](int i) {
      LoopbackClient browser(proxy_port);
      ASSERT_TRUE(browser.connected()) << i;
      const std::string request = "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
      ASSERT_TRUE(browser.Send(request)) << i;
      ASSERT_EQ(browser.Receive(request.size()), request) << i;
      browser.Close(/*reset=*/true);  // no TIME_WAIT left on the shared machine
    };
    one_connection(0);
    const std::string closed = "]: Close (sent ";  // each proxied connection's last line
    ASSERT_TRUE(bridge.WaitForLog(closed)) << bridge.Log();
    const int before = test::OpenFdCount(bridge.process().pid());
    ASSERT_GT(before, 0);

    for (int i = 1; i <= count; ++i) {
      ASSERT_NO_FATAL_FAILURE(one_connection(i));
    }
    ASSERT_TRUE(bridge.WaitForLog(closed, std::chrono::seconds(120), count + 1));
    EXPECT_EQ(test::OpenFdCount(bridge.process().pid()), before);
    EXPECT_EQ(cypress_proxy.WaitForDigests(count + 1).size(), size_t(count + 1));
  }

  EchoServer cypress_proxy;
  test::Emulator emulator;
  Bridge bridge;
};

// The same session, started by a caller that does not read the bridge's standard output.
class UnreadConsoleTest : public ProxyLoadTest {
 protected:
  UnreadConsoleTest() : ProxyLoadTest(/*read_console=*/false) {}
};

TEST_F(ProxyLoadTest, ManyConnectionsAtOnceCarryEveryByteBothWays) {
  const int proxy_port = ProxyPort();

  // Every connection sends a different slice of one random pool.
  std::string pool(kPayload + kConnections * 4099, '\0');
  std::mt19937_64 random(20240611);
  for (char& byte : pool) byte = static_cast<char>(random());
  std::vector<ProxiedConnection> connections(kConnections);
  std::vector<std::string> sent_digests;
  for (int i = 0; i < kConnections; ++i) {
    connections[i].payload = std::string_view(pool).substr(static_cast<size_t>(i) * 4099, kPayload);
    connections[i].half_close = i % 2 == 0;
    connections[i].fd = ConnectNonBlocking(proxy_port);
    ASSERT_GE(connections[i].fd, 0);
    sent_digests.push_back(Sha256Hex(connections[i].payload));
  }

  const bool finished = RunAll(connections, std::chrono::seconds(400));
  for (auto& c : connections) {
    if (c.fd >= 0) ::close(c.fd);
  }
  ASSERT_TRUE(finished) << bridge.Log();
  int intact = 0;
  for (const auto& c : connections) {
    if (c.received.size() == kPayload && Sha256Hex(c.received) == Sha256Hex(c.payload)) ++intact;
  }
  EXPECT_EQ(intact, kConnections);
  // What reached Cypress's proxy, connection by connection.
  std::vector<std::string> arrived = cypress_proxy.WaitForDigests(kConnections);
  std::sort(arrived.begin(), arrived.end());
  std::sort(sent_digests.begin(), sent_digests.end());
  EXPECT_EQ(arrived, sent_digests);

  const json tunnel = TunnelOf(emulator, "proxytunnel");
  EXPECT_EQ(tunnel["channels_total"], kConnections) << tunnel;
  // Numbered one by one, each with its own logger.
  const std::string log = bridge.Log();
  EXPECT_NE(log.find("shared-conn#" + std::to_string(kConnections) + ": Calling HandleTCPStream"), std::string::npos);
  EXPECT_EQ(log.find("shared-conn#" + std::to_string(kConnections + 1) + ":"), std::string::npos);
  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.out;
}

TEST_F(ProxyLoadTest, TenThousandShortConnectionsLeaveNoDescriptorBehind) {
  ASSERT_NO_FATAL_FAILURE(ShortConnections(10000));
  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.out;
}

TEST_F(ProxyLoadTest, ChannelsBeyondTheDescriptorLimitFailAloneAndServiceResumesOnceTheyAreFree) {
  const int proxy_port = ProxyPort();
  const auto echoed = [&](int i) {
    LoopbackClient browser(proxy_port);
    const std::string request = "GET /" + std::to_string(i) + " HTTP/1.1\r\n\r\n";
    const bool ok = browser.connected() && browser.Send(request) && browser.Receive(request.size()) == request;
    browser.Close(/*reset=*/true);
    return ok;
  };
  ASSERT_TRUE(echoed(0)) << bridge.Log();
  ASSERT_TRUE(bridge.WaitForLog("]: Close (sent ")) << bridge.Log();

  // A few descriptors above what the bridge holds now, for the bridge alone: the channels held
  // open below take them all, and the dials of the rest fail for want of a descriptor.
  const int pid = bridge.process().pid();
  const int before = test::OpenFdCount(pid);
  ASSERT_GT(before, 0);
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  rlimit low = original;
  low.rlim_cur = static_cast<rlim_t>(before + 8);
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

  constexpr int kHeldOpen = 64;
  std::vector<LoopbackClient> browsers;
  for (int i = 0; i < kHeldOpen; ++i) {
    browsers.emplace_back(proxy_port);
    ASSERT_TRUE(browsers.back().connected()) << i;
    ASSERT_TRUE(browsers.back().Send("held " + std::to_string(1000 + i))) << i;
  }
  // Each one is either carried to Cypress's proxy and echoed, or closed by the bridge.
  int carried = 0;
  for (int i = 0; i < kHeldOpen; ++i) {
    const std::string expected = "held " + std::to_string(1000 + i);
    const std::string got = browsers[i].Receive(expected.size());
    if (got == expected) {
      ++carried;
    } else {
      EXPECT_EQ(got, "") << i;
    }
  }
  EXPECT_GT(carried, 0);
  EXPECT_LT(carried, kHeldOpen);
  // The cause is named as the system gives it.
  EXPECT_NE(bridge.Log().find("Remote failed (dial tcp 127.0.0.1:" + std::to_string(cypress_proxy.port()) +
                              ": Too many open files)"),
            std::string::npos)
      << bridge.Log();
  for (auto& browser : browsers) browser.Close(/*reset=*/true);

  // The descriptors come back as the held connections end, and new ones are served again.
  ASSERT_TRUE(bridge.WaitForLog("]: Close (sent ", std::chrono::seconds(60), carried + 1)) << bridge.Log();
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(echoed(i)) << i << "\n" << bridge.Log();
  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.out;
}

TEST_F(UnreadConsoleTest, ConnectionsAndTheInterruptGoOnWhileNobodyReadsTheConsole) {
  // Each connection writes two console texts: far more than a pipe holds.
  ASSERT_NO_FATAL_FAILURE(ShortConnections(10000));

  // Once the reader catches up it learns how much it missed, and then sees the lines again.
  bridge.process().StartReadingOutput();
  ASSERT_TRUE(bridge.process().WaitForOutput(" console lines dropped\n", std::chrono::seconds(30)))
      << bridge.process().Out().substr(0, 2000);
  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("Duration Cypressbridge:  6m0s\n")) << result.out.substr(0, 200);
  const std::regex dropped("\n?… ([0-9]+) console lines dropped\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.out, match, dropped));
  EXPECT_GT(std::stoll(match[1]), 0);
  EXPECT_NE(result.out.find("\rTerminating cypress bridge.\n"), std::string::npos);
  EXPECT_TRUE(result.out.ends_with("\rTerminated cypress bridge.\n")) << result.out.substr(result.out.size() - 200);
  ASSERT_EQ(emulator.Requests("method=DELETE").size(), 1u);
  EXPECT_NE(bridge.Log().find("client: cypresslogic: Session finished\n"), std::string::npos);
}

}  // namespace
}  // namespace qb::e2e
