// A platform that answers with hostile data: session ids that try to leave their path segment
// or forge log lines, and a huge error body. The id may only ever travel as one encoded path
// segment, and what the platform sent reaches the log escaped and bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/bridge.h"
#include "support/emulator.h"
#include "support/loopback.h"
#include "support/process.h"

namespace qb {
namespace {

using nlohmann::json;
using test::Bridge;
using test::SessionSettings;

std::vector<std::string> ChromeArgs() {
  return test::CypressChromeArgs(test::FreePort(), test::FreePort(), "/tmp/cy/run-4242");
}

// Every request after the creation, as the bridge sent it (the raw request target).
std::vector<std::string> LaterRequestTargets(const test::Emulator& emulator) {
  std::vector<std::string> targets;
  for (const json& r : emulator.Requests("", 0)) {
    if (r["method"] != "POST")
      targets.push_back(r["method"].get<std::string>() + " " + r["request_uri"].get<std::string>());
  }
  return targets;
}

// Ids that are odd but fit in one segment: every URL carries them percent-encoded.
TEST(HostilePlatformTest, OddSessionIdsStayInOneEncodedPathSegment) {
  const struct {
    std::string id;
    std::string segment;
  } cases[] = {
      {"../../../../admin/users/1", "..%2F..%2F..%2F..%2Fadmin%2Fusers%2F1"},
      {"?x=1", "%3Fx%3D1"},
      {"a b#c%d", "a%20b%23c%25d"},
      {"caf\xc3\xa9", "caf%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    test::Emulator emulator;
    emulator.Post("faults", {{"endpoint", "create"}, {"status", 200}, {"body", json(c.id).dump()}});
    Bridge bridge(SessionSettings(emulator), ChromeArgs());
    const std::string heartbeat = "GET /api/v1/heartbeat/cypress/" + c.segment;
    ASSERT_EQ(emulator.Requests("path_contains=/heartbeat/").size(), 1u) << bridge.Log();
    ASSERT_EQ(emulator.Requests("path_contains=cdptunnel").size(), 1u) << bridge.Log();
    ASSERT_EQ(emulator.Requests("path_contains=proxytunnel").size(), 1u) << bridge.Log();
    EXPECT_EQ(bridge.Interrupt().exit_status, 0);

    const std::vector<std::string> targets = LaterRequestTargets(emulator);
    const std::string deletion = "DELETE /api/v1/connect/cypress/" + c.segment;
    for (const std::string& expected : {heartbeat, "GET /api/v1/connect/cypress/" + c.segment + "/cdptunnel",
                                        "GET /api/v1/connect/cypress/" + c.segment + "/proxytunnel", deletion}) {
      EXPECT_NE(std::find(targets.begin(), targets.end(), expected), targets.end()) << expected;
    }
    for (const std::string& target : targets) {
      EXPECT_TRUE(target.starts_with("GET /api/v1/heartbeat/cypress/" + c.segment) ||
                  target.starts_with("GET /api/v1/connect/cypress/" + c.segment + "/") || target == deletion)
          << target;
    }
    EXPECT_NE(bridge.Log().find("client: cypresslogic: " + emulator.url() + "/connect/cypress/" + c.segment + "\n"),
              std::string::npos);
  }
}

// Ids that cannot stand in a URL: no request carries them, the heartbeat ends silently, and the
// termination reports the error after logging the URL, closing nothing.
TEST(HostilePlatformTest, SessionIdsThatCannotBeInAURLSendNothingFurther) {
  const std::string long_id(2048, 'a');
  const struct {
    std::string id;
    std::string logged;  // the id as the log shows it
    std::string error;
  } cases[] = {
      {std::string("a\0b", 3), "a\\x00b", "invalid session id \"a\\x00b\": control character"},
      {"line\n2026/01/01 00:00:00 forged", "line\\n2026/01/01 00:00:00 forged",
       "invalid session id \"line\\n2026/01/01 00:00:00 forged\": control character"},
      {"..", "..", "invalid session id \"..\""},
      {".", ".", "invalid session id \".\""},
      {long_id, std::string(1024, 'a') + "\u2026 (2048 bytes in all)", "invalid session id: longer than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    test::Emulator emulator;
    emulator.Post("faults", {{"endpoint", "create"}, {"status", 200}, {"body", json(c.id).dump()}});
    Bridge bridge(SessionSettings(emulator), ChromeArgs());
    // The proxy tunnel logs this before it builds its URL, after the heartbeat started.
    ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: Starting proxy tunnel with port ")) << bridge.Log();
    const auto result = bridge.Interrupt();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out.find("Sending Heartbeat"), std::string::npos) << result.out;

    EXPECT_EQ(LaterRequestTargets(emulator), std::vector<std::string>{});
    const std::string log = bridge.Log();
    EXPECT_NE(log.find("client: cypresslogic: New Cypress Session is " + c.logged + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("client: cypresslogic: " + emulator.url() + "/connect/cypress/" + c.logged + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("client: Error " + c.error + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Session finished"), std::string::npos) << log;
    // Every line of the log is one the bridge wrote: each starts with its date.
    EXPECT_EQ(log.find("\n2026/01/01 00:00:00 forged"), std::string::npos);
    EXPECT_EQ(log.find('\0'), std::string::npos);
  }
}

// A huge error body reaches the log cut to a few KiB, control characters escaped.
TEST(HostilePlatformTest, LongCreationErrorBodyIsCutInTheLog) {
  std::string body;
  while (body.size() < (512 << 10)) body += "no browser\r\n2026/01/01 00:00:00 forged\x1b[2J ";
  test::Emulator emulator;
  emulator.Post("faults", {{"endpoint", "create"}, {"status", 500}, {"body", body}});
  Bridge bridge(SessionSettings(emulator), ChromeArgs());
  const auto result = bridge.process().Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 1);
  const std::string log = bridge.Log();
  EXPECT_LT(log.size(), 16u << 10);
  const std::string start =
      "quorbit cypressbridge has crashed: client: cypresslogic: Unable to create Cypress session at quorbit2: "
      "no browser\\r\\n2026/01/01 00:00:00 forged\\x1b[2J no browser";
  EXPECT_NE(log.find(start), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find("\u2026 (" + std::to_string(body.size()) + " bytes in all)\n"), std::string::npos);
  EXPECT_EQ(log.find("\n2026/01/01 00:00:00 forged"), std::string::npos);
}

// The longest session timeouts a setting can hold: the idle timer restarts without overflowing
// and the trigger time shows the end of the clock.
TEST(HostileSettingsTest, LongestSessionTimeoutsRestartTheIdleTimer) {
  const struct {
    std::string setting;
    std::string duration;
    std::string nanoseconds;
  } cases[] = {
      {"9223372036854775807", "2562047h47m16.854775807s", "9223372036854775807"},
      {"2562047h", "2562047h0m0s", "9223369200000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    test::Emulator emulator;
    Bridge bridge(SessionSettings(emulator, "sessionTimeout: " + c.setting + "\n"), ChromeArgs());
    ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: Connected Proxytunnel ")) << bridge.Log();
    // A connection to the remote browser's proxy port makes the platform open a channel.
    test::LoopbackClient browser(test::ProxyPortOf(emulator));
    ASSERT_TRUE(browser.connected());
    ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: Timeout reset: will trigger at 2262-04-")) << bridge.Log();
    const auto result = bridge.Interrupt();
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_TRUE(result.out.starts_with("Duration Cypressbridge:  " + c.duration + "\n")) << result.out;
    EXPECT_NE(bridge.Log().find("client: cypresslogic: SessionTimeout: " + c.nanoseconds + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace qb
