// What the bridge does when the network under a tunnel fails while the session lives: a dropped
// tunnel is dialled again, a tunnel whose path went silent is noticed by its keepalives, and
// keepalives keep an idle tunnel through a path that drops idle connections. The tunnels reach
// echo servers of the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <fstream>

#include "e2e_support.h"
#include "support/idle_relay.h"

namespace qb::e2e {
namespace {

using nlohmann::json;

std::vector<std::string> ChromeArgs(int cdp, int proxy) { return CypressChromeArgs(cdp, proxy, "/tmp/cy/run-4242"); }

// The newest place where the emulator listens as the remote browser's proxy.
int NewestProxyPort(const test::Emulator& emulator, int listenings) {
  const json events = emulator.Events("event=proxy-listening", listenings);
  const std::string address = events.at(events.size() - 1)["detail"].get<std::string>();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// Settings whose base URI reaches the emulator through `relay` instead.
std::string SettingsThrough(const test::Emulator& emulator, const test::IdleRelay& relay, const std::string& more) {
  std::string settings = SessionSettings(emulator, more);
  const std::string listen = emulator.listen();
  settings.replace(settings.find(listen), listen.size(), "127.0.0.1:" + std::to_string(relay.port()));
  return settings;
}

bool Echoes(int port, const std::string& text) {
  LoopbackClient client(port);
  return client.Send(text) && client.Receive(text.size()) == text;
}

TEST(TunnelRedialTest, TunnelDroppedMidTransferComesBackForNewConnections) {
  const struct {
    std::string kind;
    std::string name;
    std::string mode;
  } cases[] = {{"cdptunnel", "CDP", "abrupt"}, {"proxytunnel", "proxy", "close-frame"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EchoServer browser_side;
    EchoServer cypress_proxy;
    test::Emulator emulator({"-no-browser", "-cdp-target", "127.0.0.1:" + std::to_string(browser_side.port())});
    // Every tunnel of this kind drops once its channels carried 256 KiB.
    emulator.Put("tunnel-settings", {{c.kind, {{"close_after_bytes", 256 * 1024}, {"close_mode", c.mode}}}});
    const int cdp = test::FreePort();
    Bridge bridge(SessionSettings(emulator), ChromeArgs(cdp, cypress_proxy.port()));
    ASSERT_TRUE(bridge.WaitForLog("Proxy-CDP: ")) << bridge.Log();
    const int first_proxy_port = NewestProxyPort(emulator, 1);
    const auto port_of = [&](int proxy_port) { return c.kind == "cdptunnel" ? cdp : proxy_port; };

    {
      // A connection in flight when the tunnel drops is lost.
      LoopbackClient client(port_of(first_proxy_port));
      ASSERT_TRUE(client.connected());
      std::atomic<bool> sending = true;
      std::thread sender([&] {
        const std::string chunk(16384, 'x');
        while (sending && client.Send(chunk)) {
        }
      });
      EXPECT_TRUE(client.ReceiveToEnd().has_value());
      sending = false;
      sender.join();
    }
    ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: " + c.name + " tunnel is down: ")) << bridge.Log();
    ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: " + c.name + " tunnel is up again after ")) << bridge.Log();
    ASSERT_EQ(emulator.Events("event=ssh-connected&kind=" + c.kind, 2).size(), 2u);

    // A new connection goes through the new tunnel, and so does the other tunnel's.
    const int proxy_port = c.kind == "proxytunnel" ? NewestProxyPort(emulator, 2) : first_proxy_port;
    EXPECT_TRUE(Echoes(port_of(proxy_port), "through the new tunnel")) << bridge.Log();
    EXPECT_TRUE(Echoes(c.kind == "cdptunnel" ? proxy_port : cdp, "the other tunnel")) << bridge.Log();

    const auto result = bridge.Interrupt();
    EXPECT_EQ(result.exit_status, 0) << result.out;
    const std::string down = "quorbit-cypressbridge: " + c.name + " tunnel is down: ";
    const size_t at = result.err.find(down);
    ASSERT_NE(at, std::string::npos) << result.err;
    EXPECT_NE(result.err.find("; dialling again in ", at), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("quorbit-cypressbridge: " + c.name + " tunnel is up again after "), std::string::npos)
        << result.err;
    EXPECT_EQ(emulator.Requests("method=DELETE").size(), 1u);
    // Termination dials nothing again.
    EXPECT_EQ(emulator.Events("event=tunnel-open&kind=" + c.kind, 0).size(), 2u);
  }
}

using test::Catches;

TEST(TunnelRedialTest, ConnectionWhileTheTunnelIsDownWaitsForItAndTheReportCountsTheDrop) {
  EchoServer browser_side;
  EchoServer cypress_proxy;
  test::Emulator emulator({"-no-browser", "-cdp-target", "127.0.0.1:" + std::to_string(browser_side.port())});
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator), ChromeArgs(cdp, cypress_proxy.port()));
  ASSERT_TRUE(bridge.WaitForLog("Proxy-CDP: ")) << bridge.Log();
  // The next dial of the tunnel is answered only after 4 s, well within a local connection's 10 s.
  emulator.Post("faults", {{"endpoint", "tunnel"}, {"kind", "cdptunnel"}, {"delay_ms", 4000}, {"times", 1}});
  emulator.Post("tunnels/cdptunnel/close", json::object());
  ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: CDP tunnel is down: ")) << bridge.Log();

  LoopbackClient local(cdp);
  ASSERT_TRUE(local.Send("waited for the tunnel"));
  EXPECT_EQ(local.Receive(21), "waited for the tunnel") << bridge.Log();
  const std::string log = bridge.Log();
  const size_t opened = log.find("proxy-conn#1: Open\n");
  const size_t up_again = log.find("client: cypresslogic: CDP tunnel is up again after ");
  ASSERT_NE(opened, std::string::npos) << log;
  ASSERT_NE(up_again, std::string::npos) << log;
  EXPECT_LT(opened, up_again) << log;

  const pid_t pid = bridge.process().pid();
  for (int i = 0; i < 600 && !Catches(pid, SIGUSR2); ++i) {
    bridge.process().WaitForOutput("\n\n", std::chrono::milliseconds(50));  // nothing to wait on but time
  }
  ASSERT_TRUE(Catches(pid, SIGUSR2));
  bridge.process().Signal(SIGUSR2);
  EXPECT_TRUE(bridge.WaitForLog(" CDP tunnel: 1 drops, 1 re-dials, up again 1 times\n")) << bridge.Log();
  EXPECT_TRUE(bridge.WaitForLog(" proxy tunnel: 0 drops, 0 re-dials, up again 0 times\n")) << bridge.Log();
  EXPECT_EQ(bridge.Interrupt().exit_status, 0);
}

TEST(TunnelRedialTest, BlackHoledTunnelIsNoticedByItsKeepalivesAndDialledAgain) {
  EchoServer browser_side;
  EchoServer cypress_proxy;
  test::Emulator emulator({"-no-browser", "-cdp-target", "127.0.0.1:" + std::to_string(browser_side.port())});
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator, "keepaliveInterval: 1s\n"), ChromeArgs(cdp, cypress_proxy.port()));
  ASSERT_TRUE(bridge.WaitForLog("Proxy-CDP: ")) << bridge.Log();
  ASSERT_TRUE(Echoes(cdp, "before"));

  emulator.Post("tunnels/cdptunnel/black-hole", json::object());
  ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: CDP tunnel: no answer from the platform for 3s\n"))
      << bridge.Log();
  ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: CDP tunnel is up again after ")) << bridge.Log();
  EXPECT_TRUE(Echoes(cdp, "after")) << bridge.Log();
  // Before the black hole the platform answered the keepalives.
  EXPECT_FALSE(emulator.Events("event=global-request&kind=cdptunnel").empty());
  const std::string log = bridge.Log();
  EXPECT_NE(log.find("client: cypresslogic: CDP tunnel is down: CDP tunnel: no answer from the platform for 3s; "
                     "dialling again in "),
            std::string::npos)
      << log;
  EXPECT_EQ(bridge.Interrupt().exit_status, 0);
}

TEST(TunnelRedialTest, KeepalivesHoldIdleTunnelsThroughAPathThatDropsIdleConnections) {
  const struct {
    std::string keepalive;
    bool tunnels_kept;
  } cases[] = {{"1s", true}, {"0s", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keepalive);
    EchoServer browser_side;
    EchoServer cypress_proxy;
    test::Emulator emulator({"-no-browser", "-cdp-target", "127.0.0.1:" + std::to_string(browser_side.port())});
    test::IdleRelay relay(std::stoi(emulator.listen().substr(emulator.listen().rfind(':') + 1)),
                          std::chrono::seconds(3));
    const int cdp = test::FreePort();
    Bridge bridge(SettingsThrough(emulator, relay, "keepaliveInterval: " + c.keepalive + "\n"),
                  ChromeArgs(cdp, cypress_proxy.port()));
    ASSERT_TRUE(bridge.WaitForLog("Proxy-CDP: ")) << bridge.Log();
    ASSERT_EQ(emulator.Events("event=ssh-connected", 2).size(), 2u);

    if (c.tunnels_kept) {
      // Idle for well over the relay's limit: what is tested is time passing, so the test waits it out.
      EXPECT_FALSE(bridge.WaitForLog(" tunnel is down: ", std::chrono::seconds(8))) << bridge.Log();
      EXPECT_EQ(emulator.Events("event=tunnel-open", 0).size(), 2u) << bridge.Log();
    } else {
      ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: CDP tunnel is down: ")) << bridge.Log();
      ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: CDP tunnel is up again after ")) << bridge.Log();
      EXPECT_GE(relay.idle_drops(), 1);
    }
    EXPECT_TRUE(Echoes(cdp, "still there")) << bridge.Log();
    EXPECT_EQ(bridge.Interrupt().exit_status, 0);
  }
}

TEST(TunnelRedialTest, SessionGoneOnThePlatformEndsTheRedials) {
  EchoServer cypress_proxy;
  test::Emulator emulator;
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator), ChromeArgs(cdp, cypress_proxy.port()));
  ASSERT_TRUE(bridge.WaitForLog("Proxy-CDP: ")) << bridge.Log();
  emulator.Post("faults",
                {{"endpoint", "tunnel"}, {"kind", "cdptunnel"}, {"status", 404}, {"body", "no such session"}});
  emulator.Post("tunnels/cdptunnel/close", json::object());
  ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: CDP tunnel is down: dial ")) << bridge.Log();
  ASSERT_TRUE(bridge.WaitForLog("; not dialling again\n")) << bridge.Log();
  EXPECT_EQ(emulator.Requests("path_contains=/cdptunnel", 0).size(), 2u);
  // The listener stays, with no tunnel behind it.
  LoopbackClient late(cdp);
  ASSERT_TRUE(late.connected());
  EXPECT_TRUE(late.ReceiveToEnd().has_value());
  EXPECT_EQ(bridge.Interrupt().exit_status, 0);
}

}  // namespace
}  // namespace qb::e2e
