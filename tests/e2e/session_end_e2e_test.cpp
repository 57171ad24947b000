// How a session ends and what survives a fault, end to end against the emulator without a
// browser: the idle timeout, an interrupt, a WebSocket dropped mid-transfer and an SSH
// authentication the platform refuses. The tunnels reach echo servers of the test instead.
#include <gtest/gtest.h>

#include <atomic>

#include "e2e_support.h"

namespace qb::e2e {
namespace {

using nlohmann::json;

std::vector<std::string> ChromeArgs(int cdp, int proxy) { return CypressChromeArgs(cdp, proxy, "/tmp/cy/run-4242"); }

// Waits for one more heartbeat than there are now: the session is still kept alive.
bool AnotherHeartbeat(const test::Emulator& emulator) {
  const size_t before = emulator.Requests("path_contains=/heartbeat/", 0).size();
  return emulator.Requests("path_contains=/heartbeat/", static_cast<int>(before) + 1, 30000).size() > before;
}

TEST(SessionEndTest, IdleTimeoutDeletesTheSessionClosesTheListenerAndTheProcessStaysUp) {
  test::Emulator emulator;
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator, "sessionTimeout: 3s\n"), ChromeArgs(cdp, test::FreePort()));
  ASSERT_TRUE(bridge.WaitForLog("Proxy-CDP: ")) << bridge.Log();
  ASSERT_TRUE(LoopbackClient(cdp).connected());

  const json deleted = emulator.Requests("method=DELETE", 1, 60000);
  ASSERT_EQ(deleted.size(), 1u) << bridge.Log();
  const std::string id = emulator.Get("sessions")[0]["id"];
  EXPECT_EQ(deleted[0]["path"], "/api/v1/connect/cypress/" + id);
  ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: Session finished\n")) << bridge.Log();
  // Cancelling the session context closes the local listener.
  ASSERT_TRUE(bridge.WaitForLog("Listennet Closed due to done context")) << bridge.Log();
  EXPECT_FALSE(LoopbackClient(cdp).connected());
  EXPECT_EQ(emulator.Events("event=ssh-closed", 2).size(), 2u);

  // The process stays: the heartbeat goes on for the deleted session.
  EXPECT_TRUE(AnotherHeartbeat(emulator));
  const std::string log = bridge.Log();
  EXPECT_NE(log.find("client: cypresslogic: SessionTimeout: 3000000000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("client: cypresslogic: Timeout: No activity on sshChannels for more than 3s\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("client: cypresslogic: closed Proxy SSH connection"), std::string::npos) << log;
  EXPECT_TRUE(bridge.process().Out().starts_with("Duration Cypressbridge:  3s\n")) << bridge.process().Out();

  // A later interrupt terminates once more and ends the process.
  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(emulator.Requests("method=DELETE", 2).size(), 2u);
  EXPECT_NE(bridge.Log().find("client: cypresslogic: Error closing Proxy SSH connection"), std::string::npos);
}

TEST(SessionEndTest, IdleTimeoutAlsoEndsASessionWhoseProxyTunnelNeverCameUp) {
  test::Emulator emulator;
  emulator.Post("faults", {{"endpoint", "tunnel"}, {"kind", "proxytunnel"}, {"status", 503}, {"body", "busy"}});
  Bridge bridge(SessionSettings(emulator, "sessionTimeout: 3s\n"), ChromeArgs(test::FreePort(), test::FreePort()));
  ASSERT_EQ(emulator.Requests("method=DELETE", 1, 60000).size(), 1u) << bridge.Log();
  ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: Session finished\n")) << bridge.Log();
  const std::string log = bridge.Log();
  EXPECT_NE(log.find("client: cypresslogic: Timeout: No activity on sshChannels for more than 3s\n"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Proxy SSH connection"), std::string::npos) << log;
  EXPECT_EQ(bridge.Interrupt().exit_status, 0);
}

TEST(SessionEndTest, InterruptClosesTheTunnelsAndTheirConnections) {
  EchoServer browser_side;  // what the remote DevTools port reaches
  EchoServer cypress_proxy;
  test::Emulator emulator({"-no-browser", "-cdp-target", "127.0.0.1:" + std::to_string(browser_side.port())});
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator), ChromeArgs(cdp, cypress_proxy.port()));
  ASSERT_TRUE(bridge.WaitForLog("Proxy-CDP: ")) << bridge.Log();
  ASSERT_EQ(emulator.Events("event=proxy-listening").size(), 1u);

  LoopbackClient local(cdp);
  LoopbackClient remote_browser(ProxyPortOf(emulator));
  for (LoopbackClient* c : {&local, &remote_browser}) {
    ASSERT_TRUE(c->Send("ping"));
    EXPECT_EQ(c->Receive(4), "ping");
  }

  const std::string id = emulator.Get("sessions")[0]["id"];
  EXPECT_TRUE(bridge.WaitForLog("client: cypresslogic: Session " + id +
                                " ready: DevTools on 127.0.0.1:" + std::to_string(cdp) + ", proxy tunnel up\n"))
      << bridge.Log();

  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_TRUE(result.out.ends_with("\rTerminated cypress bridge.\n")) << result.out;
  EXPECT_EQ(result.err, "");
  // Both ends of both tunnels see their connections end.
  EXPECT_TRUE(local.ReceiveToEnd().has_value());
  EXPECT_TRUE(remote_browser.ReceiveToEnd().has_value());
  EXPECT_FALSE(LoopbackClient(cdp).connected());
  ASSERT_EQ(emulator.Events("event=ssh-closed", 2).size(), 2u);
  for (const char* kind : {"cdptunnel", "proxytunnel"}) {
    EXPECT_EQ(TunnelOf(emulator, kind)["state"], "closed") << kind;
  }
  const std::string log = bridge.Log();
  const size_t proxy_closed = log.find("client: cypresslogic: closed Proxy SSH connection");
  const size_t cdp_closed = log.find("client: cypresslogic: closed CDP SSH connection");
  const size_t finished = log.find("client: cypresslogic: Session finished\n");
  ASSERT_NE(proxy_closed, std::string::npos) << log;
  ASSERT_NE(cdp_closed, std::string::npos) << log;
  ASSERT_NE(finished, std::string::npos) << log;
  EXPECT_LT(proxy_closed, cdp_closed);
  EXPECT_LT(cdp_closed, finished);
  EXPECT_EQ(emulator.Requests("method=DELETE").size(), 1u);
}

// Without re-dial, as the bridge was before it could dial a tunnel again.
TEST(SessionEndTest, BrokenTunnelMidTransferEndsOnlyItselfWithoutRedial) {
  const struct {
    std::string dropped;
    std::string other;
    std::string logged;  // the bridge's note of the connection that the drop ended
    std::string action;  // what the platform does to the tunnel
    json body;
  } cases[] = {
      {"cdptunnel", "proxytunnel", "proxy-conn#1: Close (sent ", "close", json::object()},
      {"proxytunnel", "cdptunnel", "shared-conn#1: [0/1]: Close (sent ", "close", {{"mode", "close-frame"}}},
      // A text message is not a WebSocket error, but its bytes break the SSH stream they join.
      {"cdptunnel", "proxytunnel", "proxy-conn#1: Close (sent ", "text", {{"data", "not an SSH packet"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dropped + " " + c.action);
    EchoServer browser_side;
    EchoServer cypress_proxy;
    test::Emulator emulator({"-no-browser", "-cdp-target", "127.0.0.1:" + std::to_string(browser_side.port())});
    const int cdp = test::FreePort();
    Bridge bridge(SessionSettings(emulator, "tunnelRedial: false\n"), ChromeArgs(cdp, cypress_proxy.port()));
    ASSERT_TRUE(bridge.WaitForLog("Proxy-CDP: ")) << bridge.Log();
    ASSERT_EQ(emulator.Events("event=proxy-listening").size(), 1u) << emulator.Get("events").dump() << bridge.Log();
    const int proxy_port = ProxyPortOf(emulator);
    const auto port_of = [&](const std::string& kind) { return kind == "cdptunnel" ? cdp : proxy_port; };

    // A steady stream through the tunnel; it is dropped once a good part has come back.
    LoopbackClient client(port_of(c.dropped));
    ASSERT_TRUE(client.connected());
    std::atomic<bool> sending = true;
    std::thread sender([&] {
      const std::string chunk(16384, 'x');
      while (sending && client.Send(chunk)) {
      }
    });
    const std::string echoed = client.Receive(512 * 1024);
    EXPECT_EQ(echoed.size(), 512u * 1024u);
    emulator.Post("tunnels/" + c.dropped + "/" + c.action, c.body);
    EXPECT_TRUE(client.ReceiveToEnd().has_value());
    sending = false;
    sender.join();
    ASSERT_EQ(emulator.Events("event=ssh-closed&kind=" + c.dropped).size(), 1u);
    EXPECT_TRUE(bridge.WaitForLog(c.logged)) << bridge.Log();
    if (c.action == "text") {
      EXPECT_NE(bridge.Log().find("<WARNING> non-binary msg\n"), std::string::npos);
    }

    // The other tunnel still carries, and the session is still kept alive.
    LoopbackClient other(port_of(c.other));
    ASSERT_TRUE(other.Send("still there"));
    EXPECT_EQ(other.Receive(11), "still there");
    EXPECT_TRUE(AnotherHeartbeat(emulator));
    if (c.dropped == "cdptunnel") {
      // The listener stays, but has no tunnel behind it: each connection ends at once.
      LoopbackClient late(cdp);
      ASSERT_TRUE(late.connected());
      EXPECT_TRUE(late.ReceiveToEnd().has_value());
      EXPECT_TRUE(bridge.WaitForLog("proxy-conn#2: Stream error: ")) << bridge.Log();
    }

    const auto result = bridge.Interrupt();
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_EQ(emulator.Requests("method=DELETE").size(), 1u);
    EXPECT_NE(bridge.Log().find("client: cypresslogic: Session finished\n"), std::string::npos) << bridge.Log();
  }
}

// A session whose DevTools login the platform refuses can never serve Cypress: it is deleted and
// the bridge ends, saying why, instead of keeping it alive for a port that never works.
TEST(SessionEndTest, RefusedDevToolsLoginDeletesTheSessionAndEndsTheBridge) {
  test::Emulator emulator({"-no-browser", "-auth", "refuse"});
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator), ChromeArgs(cdp, test::FreePort()));
  const auto result = bridge.process().Wait(std::chrono::seconds(60));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const std::string id = emulator.Get("sessions")[0]["id"];
  const json deleted = emulator.Requests("method=DELETE");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["path"], "/api/v1/connect/cypress/" + id);

  const std::string log = bridge.Log();
  const std::string ip_param = "client: cypresslogic: IPParam failed\n";
  const size_t refused = log.find(ip_param);
  ASSERT_NE(refused, std::string::npos) << log;
  EXPECT_NE(log.find("unable to authenticate", refused), std::string::npos) << log;
  EXPECT_NE(log.find("client: cypresslogic: CDP tunnel is down: ssh: unable to authenticate"), std::string::npos)
      << log;
  EXPECT_NE(log.find("client: cypresslogic: Terminated cypressSession: 200 OK\n"), std::string::npos) << log;
  const std::string fatal =
      "Ended the session, which cannot serve Cypress: the platform refused the DevTools tunnel's login: ssh: unable "
      "to authenticate";
  const size_t fatal_at = log.rfind(fatal);
  ASSERT_NE(fatal_at, std::string::npos) << log;
  EXPECT_EQ(log.find('\n', fatal_at), log.size() - 1) << "the fatal line is the last";
  EXPECT_NE(result.err.find("quorbit-cypressbridge: the CDP tunnel could not come up: ssh: unable to authenticate"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(fatal), std::string::npos) << result.err;
  EXPECT_EQ(result.out.find("Terminat"), std::string::npos) << result.out;
}

TEST(SessionEndTest, TunnelThatCannotBeDialledIsReported) {
  const struct {
    std::string kind;
    std::string name;
  } cases[] = {{"cdptunnel", "CDP"}, {"proxytunnel", "proxy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    test::Emulator emulator;
    emulator.Post("faults", {{"endpoint", "tunnel"}, {"kind", c.kind}, {"status", 503}, {"body", "busy"}});
    EchoServer cypress_proxy;
    Bridge bridge(SessionSettings(emulator), ChromeArgs(test::FreePort(), cypress_proxy.port()));
    const std::string down = "client: cypresslogic: " + c.name + " tunnel is down: dial ";
    ASSERT_TRUE(bridge.WaitForLog(down)) << bridge.Log();
    ASSERT_TRUE(bridge.WaitForLog(" is not fully up: ")) << bridge.Log();
    const std::string log = bridge.Log();
    EXPECT_NE(log.find("503", log.find(down)), std::string::npos) << log;

    const auto result = bridge.Interrupt();
    EXPECT_EQ(result.exit_status, 0) << result.out;
    EXPECT_NE(result.err.find("quorbit-cypressbridge: the " + c.name + " tunnel could not come up: dial "),
              std::string::npos)
        << result.err;
    // The API key travels in the tunnel's request headers; it stays out of every report.
    EXPECT_EQ(result.err.find(test::Emulator::kApiKey), std::string::npos);
    EXPECT_EQ(bridge.Log().find(test::Emulator::kApiKey), std::string::npos);
  }
}

}  // namespace
}  // namespace qb::e2e
