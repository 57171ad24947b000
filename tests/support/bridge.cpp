#include "support/bridge.h"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace qb::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string SessionSettings(const Emulator& emulator, const std::string& more) {
  return std::string("quorbit-apikey: ") + Emulator::kApiKey + "\nquorbit-user: me@example.com\n" +
         "quorbit-project: " + kProjectId + "\nquorbit-baseuri: " + emulator.url() + "\nverbose: true\n" + more;
}

std::vector<std::string> CypressChromeArgs(int cdp_port, int proxy_port, const std::string& profile_dir) {
  std::vector<std::string> args = {"about:blank",
                                   "--test-type",
                                   "--ignore-certificate-errors",
                                   "--start-maximized",
                                   "--silent-debugger-extension-api",
                                   "--no-default-browser-check",
                                   "--no-first-run",
                                   "--noerrdialogs",
                                   "--enable-fixed-layout",
                                   "--disable-popup-blocking",
                                   "--disable-password-generation",
                                   "--disable-single-click-autofill",
                                   "--disable-prompt-on-repos",
                                   "--disable-background-timer-throttling",
                                   "--disable-renderer-backgrounding",
                                   "--disable-renderer-throttling",
                                   "--disable-backgrounding-occluded-windows",
                                   "--disable-restore-session-state",
                                   "--disable-new-profile-management",
                                   "--disable-new-avatar-menu",
                                   "--allow-insecure-localhost",
                                   "--reduce-security-for-testing",
                                   "--enable-automation",
                                   "--disable-print-preview",
                                   "--disable-component-extensions-with-background-pages",
                                   "--disable-device-discovery-notifications",
                                   "--autoplay-policy=no-user-gesture-required",
                                   "--disable-site-isolation-trials",
                                   "--metrics-recording-only",
                                   "--disable-prompt-on-repost",
                                   "--disable-hang-monitor",
                                   "--disable-sync",
                                   "--disable-web-resources",
                                   "--safebrowsing-disable-download-protection",
                                   "--disable-client-side-phishing-detection",
                                   "--disable-component-update",
                                   "--simulate-outdated-no-au='Tue, 31 Dec 2099 23:59:59 GMT'",
                                   "--disable-default-apps",
                                   "--disable-features=Translate",
                                   "--use-fake-ui-for-media-stream",
                                   "--use-fake-device-for-media-stream",
                                   "--disable-ipc-flooding-protection",
                                   "--disable-backgrounding-occluded-window",
                                   "--disable-breakpad",
                                   "--password-store=basic",
                                   "--use-mock-keychain",
                                   "--disable-dev-shm-usage",
                                   "--enable-precise-memory-info",
                                   "--disable-gpu",
                                   "--no-sandbox"};
  for (std::string arg :
       {"--proxy-server=http://localhost:" + std::to_string(proxy_port), std::string("--proxy-bypass-list=<-loopback>"),
        std::string("--headless=new"), std::string("--window-size=1280,720"),
        std::string("--force-device-scale-factor=1"), "--remote-debugging-port=" + std::to_string(cdp_port),
        std::string("--remote-debugging-address=127.0.0.1"), "--user-data-dir=" + profile_dir,
        "--disk-cache-dir=" + profile_dir + "/CypressCache"}) {
    args.push_back(std::move(arg));
  }
  return args;
}

Bridge::Bridge(const std::string& settings, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& extra_env, bool read_output) {
  dir_.Write("home/.keep", "");
  dir_.Write("settings.yaml", settings + "logfile: " + dir_.path() + "/bridge.log\n");
  ProcessOptions options;
  // The release command runs these tests against the binary it ships, built apart from them.
  const char* shipped = std::getenv("QB_TEST_BRIDGE_BINARY");
  options.argv = {shipped != nullptr && *shipped != '\0' ? shipped : QB_BRIDGE_BINARY};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = BaseEnvironment();
  options.env["HOME"] = dir_.path() + "/home";
  options.env["QUORBIT_CYPRESSBRIDGE_CONFIGPATH"] = dir_.path() + "/settings.yaml";
  // A bridge that ends by returning from main is checked for leaks; a report fails Interrupt.
  std::string& asan = options.env["ASAN_OPTIONS"];
  asan += std::string(asan.empty() ? "" : ":") + "detect_leaks=1";
  for (const auto& [k, v] : extra_env) options.env[k] = v;
  options.cwd = dir_.path();
  options.read_output = read_output;
  process_ = std::make_unique<ChildProcess>(options);
}

bool Bridge::WaitForLog(const std::string& text, std::chrono::milliseconds limit, int times) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const std::string log = Log();
    int found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++found;
    if (found >= times) return true;
    if (Clock::now() > deadline) return false;
    // The log file gives no notice of new lines: look again after a short pause.
    std::this_thread::sleep_for(50ms);
  }
}

ProcessResult Bridge::Interrupt(std::chrono::milliseconds limit) {
  process_->Signal(SIGINT);
  auto result = process_->Wait(limit);
  // A sanitizer report of the bridge itself fails the test that launched it.
  EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("runtime error"), std::string::npos) << result.err;
  return result;
}

}  // namespace qb::test
