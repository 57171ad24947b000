// Launches with real remote browsers behind the platform emulator: a Chrome page loaded through
// the reverse proxy tunnel and read back through the CDP tunnel, and Firefox's greetings on the
// local Marionette and Foxdriver ports.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_support.h"

namespace qb::e2e {
namespace {

using nlohmann::json;

// The DevTools client's view of `url` loaded in the remote Chrome through the local port `cdp`.
json LoadPage(int cdp, const std::string& url, const Bridge& bridge) {
  test::ProcessOptions client;
  client.argv = {kPython, QB_E2E_PEERS_DIR "/cdp_client.py", "--port", std::to_string(cdp), "--url", url, "--timeout",
                 "90"};
  client.env = test::BaseEnvironment();
  const auto shown = test::RunProcess(client, 120s);
  EXPECT_EQ(shown.exit_status, 0) << shown.err << bridge.Log();
  return shown.exit_status == 0 ? json::parse(shown.out) : json::object();
}

TEST(BrowserEndToEndTest, ChromePageComesThroughTheProxyTunnelAndIsReadThroughTheCdpTunnel) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no Chromium at " << kChromium;
  test::Emulator emulator(std::vector<std::string>{"-chromium", kChromium, "-browser-timeout", "150s"});
  const std::string marker = "page-marker-7f3a91";
  WebSite site({{"index.html",
                 "<!doctype html><html><head><title>Local site</title></head>"
                 "<body><p>" +
                     marker + "</p></body></html>"}});
  HttpProxy cypress_proxy;
  test::TempDir profile;
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator, "version: 120\n"),
                CypressChromeArgs(cdp, cypress_proxy.port(), profile.path()));
  const std::string listening = "Proxy-CDP: 127.0.0.1:" + std::to_string(cdp) + "=>:";
  ASSERT_TRUE(bridge.WaitForLog(listening, 180s)) << bridge.Log();
  ASSERT_EQ(emulator.Events("event=ssh-connected&kind=proxytunnel").size(), 1u) << bridge.Log();
  // The remote browser's proxy port opens once the proxy tunnel is up: a page loaded before
  // would fail to reach its proxy.
  ASSERT_EQ(emulator.Events("event=proxy-listening").size(), 1u) << bridge.Log();

  const json page = LoadPage(cdp, site.Url("/index.html"), bridge);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page["title"], "Local site");
  EXPECT_EQ(page["text"], marker);
  EXPECT_TRUE(page["browser"].get<std::string>().find("Chrome") != std::string::npos) << page;
  // Chromium names its DevTools endpoint after the Host it was asked under: the local port.
  EXPECT_TRUE(page["webSocketDebuggerUrl"].get<std::string>().starts_with("ws://127.0.0.1:" + std::to_string(cdp) +
                                                                          "/devtools/browser/"))
      << page;

  // The page went remote browser -> proxy tunnel -> Cypress's proxy -> the site.
  const std::string request = "GET " + site.Url("/index.html");
  EXPECT_NE(cypress_proxy.Log().find(request), std::string::npos) << cypress_proxy.Log();
  EXPECT_NE(site.Log().find("\"GET /index.html HTTP/1.1\" 200"), std::string::npos) << site.Log();
  const std::string log = bridge.Log();
  EXPECT_NE(log.find("client: cypresslogic: shared-conn#1: Calling HandleTCPStream for port :" +
                     std::to_string(cypress_proxy.port())),
            std::string::npos)
      << log;
  const json proxy_tunnel = TunnelOf(emulator, "proxytunnel");
  const json cdp_tunnel = TunnelOf(emulator, "cdptunnel");
  EXPECT_GE(proxy_tunnel["channels_total"].get<int>(), 1) << proxy_tunnel;
  // /json/version and the DevTools WebSocket: two local connections, two channels.
  EXPECT_GE(cdp_tunnel["channels_total"].get<int>(), 2) << cdp_tunnel;
  EXPECT_NE(log.find("proxy#1:127.0.0.1:" + std::to_string(cdp) + "=>:: proxy-conn#2: Open"), std::string::npos) << log;

  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(emulator.Requests("method=DELETE").size(), 1u);
}

// The DevTools tunnel drops between two page loads, as when a load balancer restarts: the bridge
// dials it again by itself, and Cypress's next DevTools connection reaches the same browser.
TEST(BrowserEndToEndTest, ChromePageLoadsAgainAfterTheCdpTunnelDropped) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << "no Chromium at " << kChromium;
  test::Emulator emulator(std::vector<std::string>{"-chromium", kChromium, "-browser-timeout", "150s"});
  WebSite site(
      {{"first.html", "<!doctype html><html><head><title>First</title></head><body><p>one</p></body></html>"},
       {"second.html", "<!doctype html><html><head><title>Second</title></head><body><p>two</p></body></html>"}});
  HttpProxy cypress_proxy;
  test::TempDir profile;
  const int cdp = test::FreePort();
  Bridge bridge(SessionSettings(emulator, "version: 120\n"),
                CypressChromeArgs(cdp, cypress_proxy.port(), profile.path()));
  ASSERT_TRUE(bridge.WaitForLog("Proxy-CDP: 127.0.0.1:" + std::to_string(cdp) + "=>:", 180s)) << bridge.Log();
  ASSERT_EQ(emulator.Events("event=proxy-listening").size(), 1u) << bridge.Log();

  const json first = LoadPage(cdp, site.Url("/first.html"), bridge);
  EXPECT_EQ(first.value("text", ""), "one") << first;
  emulator.Post("tunnels/cdptunnel/close", json::object());
  ASSERT_TRUE(bridge.WaitForLog("client: cypresslogic: CDP tunnel is up again after ")) << bridge.Log();
  const json second = LoadPage(cdp, site.Url("/second.html"), bridge);
  EXPECT_EQ(second.value("title", ""), "Second") << second;
  EXPECT_EQ(second.value("text", ""), "two") << second;
  EXPECT_EQ(emulator.Events("event=ssh-connected&kind=cdptunnel", 2).size(), 2u);
  // One browser all along: the session was never made again.
  EXPECT_EQ(emulator.Requests("method=POST&path=/api/v1/connect/cypress").size(), 1u);

  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(emulator.Requests("method=DELETE").size(), 1u);
}

TEST(BrowserEndToEndTest, FirefoxGreetsOnTheLocalMarionetteAndFoxdriverPorts) {
  if (!std::filesystem::exists(kFirefox)) GTEST_SKIP() << "no Firefox at " << kFirefox;
  test::Emulator emulator(std::vector<std::string>{"-firefox", kFirefox, "-browser-timeout", "150s"});
  HttpProxy cypress_proxy;
  const int marionette = test::FreePort();
  const int foxdriver = test::FreePort();
  const int cdp = test::FreePort();
  test::TempDir profile;
  const std::string proxy = std::to_string(cypress_proxy.port());
  profile.Write("user.js",
                "user_pref(\"network.proxy.type\", 1);\n"
                "user_pref(\"network.proxy.http\", \"localhost\");\n"
                "user_pref(\"network.proxy.http_port\", " +
                    proxy +
                    ");\n"
                    "user_pref(\"network.proxy.ssl\", \"localhost\");\n"
                    "user_pref(\"network.proxy.ssl_port\", " +
                    proxy +
                    ");\n"
                    "user_pref(\"network.proxy.no_proxies_on\", \"\");\n"
                    "user_pref(\"network.proxy.allow_hijacking_localhost\", true);\n"
                    "user_pref(\"devtools.debugger.remote-enabled\", true);\n"
                    "user_pref(\"devtools.debugger.remote-host\", \"127.0.0.1\");\n"
                    "user_pref(\"devtools.debugger.remote-port\", " +
                    std::to_string(foxdriver) +
                    ");\n"
                    "user_pref(\"marionette.port\", " +
                    std::to_string(marionette) +
                    ");\n"
                    "user_pref(\"remote.enabled\", true);\n"
                    "user_pref(\"browser.download.folderList\", 2);\n");
  Bridge bridge(SessionSettings(emulator, "browserName: firefox\nversion: 115\ncypressVersion: v13\n"),
                {"about:blank", "-marionette", "-new-instance", "-foreground", "-start-debugger-server", "-no-remote",
                 "--remote-debugging-port=" + std::to_string(cdp), "-headless", "-profile", profile.path()});

  const struct {
    const char* name;
    int port;
    const char* listening;
    const char* greeting;
  } ports[] = {
      {"Marionette", marionette, "Proxy-Marionette: ", "{\"applicationType\":\"gecko\",\"marionetteProtocol\":"},
      {"Foxdriver", foxdriver, "Proxy-Foxdriver: ", "{\"from\":\"root\",\"applicationType\":\"browser\""},
  };
  for (const auto& p : ports) {
    SCOPED_TRACE(p.name);
    ASSERT_TRUE(bridge.WaitForLog(p.listening + std::string("127.0.0.1:") + std::to_string(p.port) + "=>:", 180s))
        << bridge.Log();
    LoopbackClient client(p.port);
    ASSERT_TRUE(client.connected());
    // Both servers speak first: a length, a colon and a JSON object naming the application.
    const std::string hello = client.ReceiveUntil(p.greeting);
    EXPECT_NE(hello.find(std::string(":") + p.greeting), std::string::npos) << hello << bridge.Log();
  }
  const json created = json::parse(emulator.Requests("method=POST")[0]["body"].get<std::string>());
  EXPECT_EQ(created["marionettePort"], marionette);
  EXPECT_EQ(created["foxDriverPort"], foxdriver);

  const auto result = bridge.Interrupt();
  EXPECT_EQ(result.exit_status, 0) << result.out;
  EXPECT_EQ(emulator.Requests("method=DELETE").size(), 1u);
}

}  // namespace
}  // namespace qb::e2e
