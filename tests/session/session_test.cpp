// A whole launch against the platform emulator: the session is created with the right body and
// headers, kept alive, and deleted when Cypress stops the bridge.
#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/bridge.h"
#include "support/emulator.h"
#include "support/loopback.h"
#include "support/peer_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace qb {
namespace {

using nlohmann::json;
using std::chrono::seconds;

using test::Bridge;
using test::kProjectId;
using test::SessionSettings;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> ChromeArgs(int cdp_port, int proxy_port) {
  return {"about:blank",
          "--test-type",
          "--proxy-server=http://localhost:" + std::to_string(proxy_port),
          "--proxy-bypass-list=<-loopback>",
          "--headless=new",
          "--window-size=1280,720",
          "--remote-debugging-port=" + std::to_string(cdp_port),
          "--remote-debugging-address=127.0.0.1",
          "--user-data-dir=/tmp/cy/run-4242",
          "--disk-cache-dir=/tmp/cy/run-4242/CypressCache"};
}

TEST(SessionTest, ChromeSessionIsCreatedKeptAliveAndDeletedOnInterrupt) {
  test::Emulator emulator;
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator, "version: 120\n"), ChromeArgs(cdp, 39453));
  ASSERT_TRUE(bridge.process().WaitForOutput("Heartbeat sent succesfully ... 200 OK ", std::chrono::seconds(60)))
      << bridge.process().Out() << bridge.Log();

  const json created = emulator.Requests("method=POST&path=/api/v1/connect/cypress");
  ASSERT_EQ(created.size(), 1u);
  const json& post = created[0];
  EXPECT_EQ(post["headers"]["Quorbit.api-Token"], json::array({test::Emulator::kApiKey}));
  EXPECT_EQ(post["headers"]["Quorbit.user"], json::array({"me@example.com"}));
  EXPECT_EQ(post["headers"]["Content-Type"], json::array({"application/json"}));
  const json body = json::parse(post["body"].get<std::string>());
  EXPECT_EQ(body["projectId"], kProjectId);
  EXPECT_EQ(body["browser"], (json{{"browserType", "CHROME"}, {"version", "120"}, {"platform", "WINDOWS_10_64"}}));
  EXPECT_FALSE(body.contains("slotId"));
  EXPECT_EQ(body["cdpPort"], cdp);
  EXPECT_EQ(body["marionettePort"], -1);
  EXPECT_EQ(body["foxDriverPort"], -2);
  const int proxy_port = body["proxyPort"];
  EXPECT_GE(proxy_port, 10000);
  EXPECT_LT(proxy_port, 60000);
  // Version 120 drops --headless, leaving "=new"; the profile pair and what follows it go.
  EXPECT_EQ(body["browserArgs"],
            "about:blank --test-type --proxy-server=http://localhost:" + std::to_string(proxy_port) +
                " --proxy-bypass-list=<-loopback> =new "
                "--window-size=1280,720 --remote-debugging-port=" +
                std::to_string(cdp) + " --remote-debugging-address=127.0.0.1 ");
  // The raw body carries the HTML-safe escapes.
  EXPECT_NE(post["body"].get<std::string>().find("\\u003c-loopback\\u003e"), std::string::npos);
  const std::string id = emulator.Get("sessions")[0]["id"];

  bridge.process().Signal(SIGINT);
  const auto result = bridge.process().Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_TRUE(result.out.starts_with(
      "Duration Cypressbridge:  6m0s\nSending Heartbeat\nHeartbeat sent succesfully ... 200 OK "))
      << result.out;
  EXPECT_NE(result.out.find("\rTerminating cypress bridge.\n"), std::string::npos);
  EXPECT_TRUE(result.out.ends_with("\rTerminated cypress bridge.\n")) << result.out;

  const json deleted = emulator.Requests("method=DELETE");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["path"], "/api/v1/connect/cypress/" + id);
  EXPECT_EQ(deleted[0]["headers"]["Content-Type"], json::array({"application/json"}));
  const std::string log = bridge.Log();
  EXPECT_NE(log.find("client: cypresslogic: New Cypress Session is " + id + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("client: cypresslogic: Terminated cypressSession: 200 OK\n"), std::string::npos) << log;
  EXPECT_NE(log.find("client: cypresslogic: Session finished\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(test::Emulator::kApiKey), std::string::npos);
  EXPECT_EQ(result.out.find(test::Emulator::kApiKey), std::string::npos);
}

// A whole launch over TLS as against the real platform: REST calls, the DevTools tunnel over wss
// with SSH carrying a connection each way, and the deletion on interrupt. The release command
// runs it with the shipped binary inside other systems' roots.
TEST(SessionTest, WholeSessionOverTlsCarriesBothTunnels) {
  test::TestPki pki("localhost");
  test::EchoServer browser_side;  // what the remote DevTools port reaches
  test::EchoServer cypress_proxy;
  test::Emulator emulator({"-no-browser", "-admin-listen", "127.0.0.1:0", "-tls-cert", pki.Path("server.pem"),
                           "-tls-key", pki.Path("server.key"), "-cdp-target",
                           "127.0.0.1:" + std::to_string(browser_side.port())});
  const std::string base =
      "https://localhost:" + emulator.listen().substr(emulator.listen().rfind(':') + 1) + "/api/v1";
  std::string settings = SessionSettings(emulator);
  settings.replace(settings.find(emulator.url()), emulator.url().size(), base);
  const int cdp = test::FreePort();
  Bridge bridge(settings, ChromeArgs(cdp, cypress_proxy.port()), {{"SSL_CERT_FILE", pki.Path("ca.pem")}});
  const json created = emulator.Requests("method=POST&path=/api/v1/connect/cypress");
  ASSERT_EQ(created.size(), 1u) << bridge.Log();
  const std::string id = emulator.Get("sessions")[0]["id"];
  ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: Session " + id +
                                " ready: DevTools on 127.0.0.1:" + std::to_string(cdp) + ", proxy tunnel up\n"))
      << bridge.Log();

  test::LoopbackClient local(cdp);
  test::LoopbackClient remote_browser(test::ProxyPortOf(emulator));
  for (test::LoopbackClient* client : {&local, &remote_browser}) {
    ASSERT_TRUE(client->Send("ping"));
    EXPECT_EQ(client->Receive(4), "ping");
  }
  EXPECT_EQ(emulator.Events("event=ssh-connected&kind=cdptunnel").size(), 1u);
  EXPECT_EQ(emulator.Events("event=ssh-connected&kind=proxytunnel").size(), 1u);

  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.out << bridge.Log();
  EXPECT_TRUE(result.out.ends_with("\rTerminated cypress bridge.\n")) << result.out;
  const json deleted = emulator.Requests("method=DELETE");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["path"], "/api/v1/connect/cypress/" + id);
}

TEST(SessionTest, FirefoxSessionCarriesTheProfilePorts) {
  test::Emulator emulator;
  test::TempDir profile;
  profile.Write("user.js",
                "user_pref(\"network.proxy.http\", \"localhost\");\n"
                "user_pref(\"network.proxy.http_port\", 39453);\n"
                "user_pref(\"devtools.debugger.remote-port\", 41237);\n"
                "user_pref(\"marionette.port\", 41238);\n"
                "user_pref(\"browser.download.dir\", \"/home/u/proj/cypress/downloads\");\n");
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator, "browserName: firefox\nversion: 115\ncypressVersion: v13\n"),
                {"about:blank", "-marionette", "-new-instance", "-foreground", "-start-debugger-server", "-no-remote",
                 "--remote-debugging-port=" + std::to_string(cdp), "-headless", "-profile", profile.path()});
  const json created = emulator.Requests("method=POST");
  ASSERT_EQ(created.size(), 1u) << bridge.Log();
  const json body = json::parse(created[0]["body"].get<std::string>());
  EXPECT_EQ(body["browser"]["browserType"], "FIREFOX");
  EXPECT_EQ(body["cdpPort"], cdp);
  EXPECT_EQ(body["marionettePort"], 41238);
  EXPECT_EQ(body["foxDriverPort"], 41237);
  EXPECT_NE(body["browserArgs"].get<std::string>().find(" --tempArgBEGIN:"), std::string::npos);
  EXPECT_TRUE(body["browserArgs"].get<std::string>().ends_with("END:v13"));
  bridge.process().Signal(SIGTERM);
  EXPECT_EQ(bridge.process().Wait(std::chrono::seconds(60)).exit_status, 0);
  EXPECT_EQ(emulator.Requests("method=DELETE").size(), 1u);
}

// A remote browser may take long to start; Cypress may stop the bridge meanwhile. The session the
// platform creates after all is deleted.
TEST(SessionTest, InterruptDuringASlowCreationDeletesOnceTheIdIsKnown) {
  test::Emulator emulator;
  emulator.Post("faults", {{"endpoint", "create"}, {"delay_ms", 20000}});
  Bridge bridge(SessionSettings(emulator), ChromeArgs(test::FreePort(), 39453));
  ASSERT_EQ(emulator.Requests("method=POST").size(), 1u) << bridge.Log();
  bridge.process().Signal(SIGINT);
  ASSERT_TRUE(
      bridge.WaitForLog("waiting for the platform to finish creating the session, so that it can be deleted "
                        "(at most 2m0s); interrupt again to quit at once\n"))
      << bridge.Log();
  const auto result = bridge.process().Wait(std::chrono::seconds(120));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err,
            "quorbit-cypressbridge: waiting for the platform to finish creating the session, so that it can be "
            "deleted (at most 2m0s); interrupt again to quit at once\n");
  EXPECT_NE(result.out.find("\rTerminating cypress bridge.\n"), std::string::npos) << result.out;
  EXPECT_TRUE(result.out.ends_with("\rTerminated cypress bridge.\n")) << result.out;
  const std::string id = emulator.Get("sessions")[0]["id"];
  const json deleted = emulator.Requests("method=DELETE");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["path"], "/api/v1/connect/cypress/" + id);
  EXPECT_NE(bridge.Log().find("client: cypresslogic: Terminated cypressSession: 200 OK\n"), std::string::npos)
      << bridge.Log();
}

// The creation's failure decides the end, even when an interrupt came first.
TEST(SessionTest, InterruptDuringACreationThatFailsIsFatal) {
  test::Emulator emulator;
  emulator.Post("faults", {{"endpoint", "create"}, {"delay_ms", 2000}, {"status", 503}, {"body", "busy"}});
  Bridge bridge(SessionSettings(emulator), ChromeArgs(test::FreePort(), 39453));
  ASSERT_EQ(emulator.Requests("method=POST").size(), 1u) << bridge.Log();
  bridge.process().Signal(SIGINT);
  const auto result = bridge.process().Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const std::string line =
      "quorbit cypressbridge has crashed: client: cypresslogic: Unable to create Cypress session at quorbit2: busy\n";
  EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
  EXPECT_NE(bridge.Log().find(line), std::string::npos) << bridge.Log();
  EXPECT_EQ(result.out.find("Terminated cypress bridge."), std::string::npos) << result.out;
  EXPECT_EQ(emulator.Requests("method=DELETE", 0).size(), 0u);
}

TEST(SessionTest, HangUpClosesTheSessionLikeTermination) {
  test::Emulator emulator;
  Bridge bridge(SessionSettings(emulator), ChromeArgs(test::FreePort(), 39453));
  ASSERT_TRUE(bridge.process().WaitForOutput("Heartbeat sent succesfully ... 200 OK ", std::chrono::seconds(60)))
      << bridge.process().Out() << bridge.Log();
  bridge.process().Signal(SIGHUP);  // the terminal that ran Cypress was closed
  const auto result = bridge.process().Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("\rTerminated cypress bridge.\n")) << result.out;
  const std::string id = emulator.Get("sessions")[0]["id"];
  const json deleted = emulator.Requests("method=DELETE");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["path"], "/api/v1/connect/cypress/" + id);
}

// A platform that takes the DELETE and never answers cannot keep the bridge from ending; one that
// never answers the creation is the session run's own case, with its two minutes.
TEST(SessionTest, UnansweredDeletionEndsTheBridgeAtItsBound) {
  test::Emulator emulator;
  emulator.Post("faults", {{"endpoint", "delete"}, {"hang", true}});
  Bridge bridge(SessionSettings(emulator), ChromeArgs(test::FreePort(), 39453));
  ASSERT_TRUE(bridge.WaitForLog("New Cypress Session is ")) << bridge.Log();
  const std::string id = emulator.Get("sessions")[0]["id"];
  bridge.process().Signal(SIGINT);
  const auto result = bridge.process().Wait(std::chrono::seconds(120));
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const std::string line = "Gave up closing session " + id +
                           ": the platform did not answer its deletion within 30s; it may stay open until the "
                           "platform's own timeout\n";
  EXPECT_TRUE(bridge.Log().ends_with(line)) << bridge.Log();
  EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("\rTerminating cypress bridge.\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("Terminated cypress bridge."), std::string::npos) << result.out;
}

TEST(SessionTest, SecondInterruptEndsATerminationThatWaitsForTheCreation) {
  test::Emulator emulator;
  emulator.Post("faults", {{"endpoint", "create"}, {"hang", true}});
  Bridge bridge(SessionSettings(emulator), ChromeArgs(test::FreePort(), 39453));
  ASSERT_EQ(emulator.Requests("method=POST").size(), 1u) << bridge.Log();
  bridge.process().Signal(SIGINT);
  ASSERT_TRUE(bridge.WaitForLog("interrupt again to quit at once\n")) << bridge.Log();
  bridge.process().Signal(SIGINT);
  const auto result = bridge.process().Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 1) << result.err;
  const std::string line =
      "Signal 2 while the platform is still creating the session: ending without deleting it; it may stay open "
      "until the platform's own timeout\n";
  EXPECT_TRUE(bridge.Log().ends_with(line)) << bridge.Log();
  EXPECT_NE(result.err.find(line), std::string::npos) << result.err;
}

// A DELETE that reached the platform is not cut short: its answer ends the bridge as usual.
TEST(SessionTest, SecondInterruptDuringASlowDeletionWaitsForItsAnswer) {
  test::Emulator emulator;
  emulator.Post("faults", {{"endpoint", "delete"}, {"delay_ms", 3000}});
  Bridge bridge(SessionSettings(emulator), ChromeArgs(test::FreePort(), 39453));
  ASSERT_TRUE(bridge.WaitForLog("New Cypress Session is ")) << bridge.Log();
  bridge.process().Signal(SIGINT);
  ASSERT_EQ(emulator.Requests("method=DELETE").size(), 1u) << bridge.Log();
  bridge.process().Signal(SIGINT);
  const auto result = bridge.process().Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with("\rTerminated cypress bridge.\n")) << result.out;
  const std::string log = bridge.Log();
  EXPECT_NE(log.find("client: cypresslogic: Terminated cypressSession: 200 OK\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Gave up"), std::string::npos) << log;
  EXPECT_EQ(log.find("may stay open"), std::string::npos) << log;
}

TEST(SessionTest, FailedCreationIsFatal) {
  const struct {
    int status;
    std::string body;
  } cases[] = {{201, "\"an-id\""}, {500, "no browser available"}, {401, "bad token"}};
  for (const auto& c : cases) {
    test::Emulator emulator;
    emulator.Post("faults", {{"endpoint", "create"}, {"status", c.status}, {"body", c.body}});
    Bridge bridge(SessionSettings(emulator), ChromeArgs(test::FreePort(), 39453));
    const auto result = bridge.process().Wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "Duration Cypressbridge:  6m0s\n");
    EXPECT_NE(bridge.Log().find("quorbit cypressbridge has crashed: client: cypresslogic: Unable to create Cypress "
                                "session at quorbit2: " +
                                c.body + "\n"),
              std::string::npos)
        << bridge.Log();
  }
}

TEST(SessionTest, UnreachablePlatformIsFatal) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::FreePort()) + "/api/v1";
  Bridge bridge(std::string("quorbit-apikey: k\nquorbit-project: ") + kProjectId + "\nquorbit-baseuri: " + url + "\n",
                ChromeArgs(test::FreePort(), 39453));
  const auto result = bridge.process().Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(bridge.Log().find("quorbit cypressbridge has crashed: client: cypresslogic: Unable to create Cypress "
                              "session at quorbit: POST " +
                              url + "/connect/cypress: "),
            std::string::npos)
      << bridge.Log();
}

TEST(SessionTest, BaseUriWithoutSchemeOrWithTrailingSlash) {
  test::Emulator emulator;
  const struct {
    std::string base;
    std::string post_path;
  } cases[] = {
      {emulator.listen() + "/api/v1", "/api/v1/connect/cypress"},
      {emulator.url() + "/", "/api/v1//connect/cypress"},
  };
  for (const auto& c : cases) {
    emulator.Delete("requests");
    Bridge bridge(std::string("quorbit-apikey: ") + test::Emulator::kApiKey + "\nquorbit-project: " + kProjectId +
                      "\nquorbit-baseuri: " + c.base + "\n",
                  ChromeArgs(test::FreePort(), 39453));
    const json created = emulator.Requests("method=POST");
    ASSERT_EQ(created.size(), 1u) << bridge.Log();
    EXPECT_EQ(created[0]["path"], c.post_path);
    bridge.process().Signal(SIGINT);
    EXPECT_EQ(bridge.process().Wait(std::chrono::seconds(60)).exit_status, 0);
  }
}

TEST(SessionTest, RestCallsTakeTheProxySettingOrTheEnvironment) {
  test::Emulator emulator;
  test::TempDir dir;
  const int port = test::FreePort();
  const std::string config = dir.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                             "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                                                             "Allow 127.0.0.1\nBasicAuth proxyuser s3cret-pw\n");
  test::Daemon tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", config});
  ASSERT_TRUE(test::WaitUntilListening(port)) << tinyproxy.Log();
  const std::string proxy = "http://proxyuser:s3cret-pw@127.0.0.1:" + std::to_string(port);
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::FreePort());

  const struct {
    const char* name;
    std::string setting;
    std::map<std::string, std::string> env;
    bool through_proxy;
  } cases[] = {
      {"setting", proxy, {}, true},
      {"setting wins over the environment", proxy, {{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}, true},
      {"setting without a scheme", proxy.substr(7), {}, true},
      // The emulator is on loopback, which never takes a proxy from the environment.
      {"environment skipped for loopback", "", {{"HTTP_PROXY", dead}, {"ALL_PROXY", dead}}, false},
  };
  for (const auto& c : cases) {
    emulator.Delete("requests");
    Bridge bridge(SessionSettings(emulator, c.setting.empty() ? "" : "proxy: " + c.setting + "\n"),
                  ChromeArgs(test::FreePort(), 39453), c.env);
    ASSERT_TRUE(bridge.process().WaitForOutput("Heartbeat sent succesfully ... 200 OK ", std::chrono::seconds(60)))
        << c.name << "\n"
        << bridge.process().Out() << bridge.Log();
    const json post = emulator.Requests("method=POST")[0];
    // The proxy names itself in the forwarded request.
    EXPECT_EQ(post["headers"].contains("Via"), c.through_proxy) << c.name << ": " << post["headers"].dump();
    bridge.process().Signal(SIGINT);
    const auto result = bridge.process().Wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exit_status, 0) << c.name;
    EXPECT_EQ(emulator.Requests("method=DELETE").size(), 1u) << c.name;
    EXPECT_EQ(bridge.Log().find("s3cret-pw"), std::string::npos) << c.name;
    EXPECT_EQ(result.out.find("s3cret-pw"), std::string::npos) << c.name;
  }
}

// An address of this machine's own name on loopback, or empty when the name is not on loopback.
std::string LoopbackAddressOfHostName(std::string& name) {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "";
  name = buffer;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(buffer, nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  ::freeaddrinfo(found);
  return std::string(text).starts_with("127.") ? text : "";
}

// The REST calls and both tunnels of a Chrome session (CDP and proxy tunnel) take HTTPS_PROXY
// from the environment, over TLS to the platform, unless NO_PROXY names the platform's host.
TEST(SessionTest, EnvironmentProxyCarriesRestAndTunnelsUnlessNoProxyNamesTheHost) {
  std::string host;
  const std::string address = LoopbackAddressOfHostName(host);
  if (address.empty()) GTEST_SKIP() << "the machine's name does not resolve to a loopback address";
  test::TestPki pki(host);
  test::Emulator emulator({"-no-browser", "-listen", address + ":0", "-admin-listen", "127.0.0.1:0", "-tls-cert",
                           pki.Path("server.pem"), "-tls-key", pki.Path("server.key")});
  const std::string port_text = emulator.listen().substr(emulator.listen().rfind(':') + 1);
  const std::string base = "https://" + host + ":" + port_text + "/api/v1";
  test::TempDir dir;
  const int port = test::FreePort();
  const std::string config = dir.Write("tinyproxy.conf", "Port " + std::to_string(port) +
                                                             "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                                                             "Allow 127.0.0.1\nBasicAuth proxyuser s3cret-pw\n"
                                                             "LogLevel Info\n");
  test::Daemon tinyproxy({"/usr/bin/tinyproxy", "-d", "-c", config});
  ASSERT_TRUE(test::WaitUntilListening(port)) << tinyproxy.Log();
  const std::string proxy = "proxyuser:s3cret-pw@127.0.0.1:" + std::to_string(port);
  const std::string connect_line = "CONNECT " + host + ":" + port_text;

  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    int connects;  // through the proxy: session creation, heartbeats, two tunnels, deletion
  } cases[] = {
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy}}, 4},
      {"NO_PROXY names the host", {{"https_proxy", proxy}, {"NO_PROXY", "localhost," + host}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    emulator.Delete("requests");
    emulator.Delete("events");
    auto env = c.env;
    env["SSL_CERT_FILE"] = pki.Path("ca.pem");
    const size_t connects_before = Count(tinyproxy.Log(), connect_line);
    std::string settings = SessionSettings(emulator, "");
    settings.replace(settings.find(emulator.url()), emulator.url().size(), base);
    Bridge bridge(settings, ChromeArgs(test::FreePort(), 39453), env);
    ASSERT_TRUE(bridge.process().WaitForOutput("Heartbeat sent succesfully ... 200 OK ", std::chrono::seconds(60)))
        << bridge.process().Out() << bridge.Log();
    EXPECT_EQ(emulator.Events("event=ssh-connected&kind=cdptunnel").size(), 1u) << bridge.Log();
    EXPECT_EQ(emulator.Events("event=ssh-connected&kind=proxytunnel").size(), 1u) << bridge.Log();
    bridge.process().Signal(SIGINT);
    const auto result = bridge.process().Wait(std::chrono::seconds(60));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(emulator.Requests("method=DELETE").size(), 1u);
    const size_t connects = Count(tinyproxy.Log(), connect_line) - connects_before;
    if (c.connects == 0) {
      EXPECT_EQ(connects, 0u) << tinyproxy.Log();
    } else {
      EXPECT_GE(connects, static_cast<size_t>(c.connects)) << tinyproxy.Log();
    }
    EXPECT_EQ(bridge.Log().find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(result.out.find("s3cret-pw"), std::string::npos);
  }
}

using test::Catches;

TEST(SessionTest, StatisticsOnSigusr2) {
  test::Emulator emulator;
  Bridge bridge(SessionSettings(emulator), ChromeArgs(test::FreePort(), 39453));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!Catches(bridge.process().pid(), SIGUSR2) && std::chrono::steady_clock::now() < deadline) {
    bridge.process().WaitForOutput("\n\n", std::chrono::milliseconds(50));  // nothing to wait on but time
  }
  ASSERT_TRUE(Catches(bridge.process().pid(), SIGUSR2));
  for (int i = 0; i < 5; ++i) bridge.process().Signal(SIGUSR2);
  const std::regex report(
      R"(\d{2}:\d{2}:\d{2} Received the second user-defined signal \(SIGUSR2\), live threads: \d+, heap in use: [0-9.]+[KMGTPX]?B\n)");
  std::string log;
  while (std::chrono::steady_clock::now() < deadline) {
    log = bridge.Log();
    if (std::regex_search(log, report)) break;
    bridge.process().WaitForOutput("\n\n", std::chrono::milliseconds(50));
  }
  bridge.process().Signal(SIGINT);
  EXPECT_EQ(bridge.process().Wait(std::chrono::seconds(60)).exit_status, 0);
  // How many of the burst are merged depends on how fast each report is written, so only that
  // reports come is checked.
  EXPECT_TRUE(std::regex_search(log, report)) << log;
}

TEST(SessionTest, InvalidProxySettingIsFatalWithoutItsPassword) {
  Bridge bridge(std::string("quorbit-apikey: k\nquorbit-project: ") + kProjectId +
                    "\nproxy: \"http://user:s3cret-pw@bad host:3128\"\n",
                ChromeArgs(test::FreePort(), 39453));
  const auto result = bridge.process().Wait(std::chrono::seconds(60));
  EXPECT_EQ(result.exit_status, 1);
  const std::string log = bridge.Log();
  EXPECT_NE(log.find("quorbit cypressbridge has crashed: Invalid proxy URL (parse http://user:xxxxx@bad host:3128"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret-pw"), std::string::npos);
}

}  // namespace
}  // namespace qb
