// The dispatch by browser type and the Chrome/Edge rules, on the command lines Cypress passes.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "launcher/browser_args.h"

namespace qb {
namespace {

constexpr char kRemoteDebuggingError[] = "browserArgs does not contain a '--remote-debugging-port' argument";
constexpr char kProxyServerError[] = "browserArgs does not contain a '--proxy-server' argument";

// The flags Cypress 13 to 15 pass before the proxy argument, one of them with spaces and quotes.
const std::string kCypressFlags =
    "about:blank --test-type --ignore-certificate-errors --start-maximized "
    "--silent-debugger-extension-api --no-default-browser-check --no-first-run --noerrdialogs "
    "--enable-fixed-layout --disable-popup-blocking --disable-password-generation "
    "--disable-background-timer-throttling --allow-insecure-localhost "
    "--reduce-security-for-testing --enable-automation "
    "--autoplay-policy=no-user-gesture-required --disable-site-isolation-trials "
    "--simulate-outdated-no-au='Tue, 31 Dec 2099 23:59:59 GMT' --disable-default-apps "
    "--disable-features=Translate --use-fake-ui-for-media-stream --disable-breakpad "
    "--password-store=basic --use-mock-keychain --disable-dev-shm-usage --disable-gpu "
    "--no-sandbox";
const std::string kProfileDir = "/home/u/.config/Cypress/cy/production/browsers/chrome-stable/run-4242";
const std::string kProfilePair =
    " --user-data-dir=" + kProfileDir + " --disk-cache-dir=" + kProfileDir + "/CypressCache";

struct ChromeCase {
  std::string name;
  std::string args;
  std::string browser_version;
  std::string new_args;
  std::string debugging_port;
  std::string proxy_port;
};

void PrintTo(const ChromeCase& c, std::ostream* os) { *os << c.name; }

class ChromeArgsTest : public testing::TestWithParam<ChromeCase> {};

TEST_P(ChromeArgsTest, RewritesForTheRemoteBrowser) {
  const ChromeCase& c = GetParam();
  const auto result = TranslateChromeArgs(c.args, 23456, c.browser_version);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->new_args, c.new_args);
  EXPECT_EQ(result->debugging_port, c.debugging_port);
  EXPECT_EQ(result->proxy_port, c.proxy_port);
  EXPECT_EQ(result->foxdriver_port, "-1");
  EXPECT_EQ(result->marionette_port, "-1");
}

INSTANTIATE_TEST_SUITE_P(
    Launches, ChromeArgsTest,
    testing::Values(
        // Cypress 13 to 15, Chrome 112 and later: "--headless=new" keeps only "=new".
        ChromeCase{"CypressHeadlessNew",
                   kCypressFlags +
                       " --proxy-server=http://localhost:39453 --proxy-bypass-list=<-loopback> "
                       "--headless=new --window-size=1280,720 --force-device-scale-factor=1 "
                       "--remote-debugging-port=41235 --remote-debugging-address=127.0.0.1" +
                       kProfilePair,
                   "120.0.6099.109",
                   kCypressFlags + " --proxy-server=http://localhost:23456 --proxy-bypass-list=<-loopback> "
                                   "=new --window-size=1280,720 --force-device-scale-factor=1 "
                                   "--remote-debugging-port=41235 --remote-debugging-address=127.0.0.1 ",
                   "41235", "39453"},
        // Cypress 12 before 12.15 with an older Chrome: plain "--headless" stays.
        ChromeCase{"CypressOldHeadless",
                   "about:blank --test-type --proxy-server=http://localhost:39453 "
                   "--proxy-bypass-list=<-loopback> --headless --window-size=1280,720 "
                   "--remote-debugging-port=41235 --remote-debugging-address=127.0.0.1" +
                       kProfilePair,
                   "109.0.5414.119",
                   "about:blank --test-type --proxy-server=http://localhost:23456 "
                   "--proxy-bypass-list=<-loopback> --headless --window-size=1280,720 "
                   "--remote-debugging-port=41235 --remote-debugging-address=127.0.0.1 ",
                   "41235", "39453"},
        // Everything after the disk-cache argument goes with the pair; the spaces around a
        // removed "--headless" stay.
        ChromeCase{"PairTakesTheRestOfTheLine",
                   "--remote-debugging-port=9222 --proxy-server=http://localhost:8080 --headless "
                   "--user-data-dir=C:\\Temp\\profile --disk-cache-dir=C:\\Temp\\cache about:blank",
                   "120.0.1.2", "--remote-debugging-port=9222 --proxy-server=http://localhost:23456  ", "9222", "8080"},
        ChromeCase{"Version109KeepsHeadless",
                   "--remote-debugging-port=9222 --proxy-server=http://localhost:8080 --headless "
                   "--user-data-dir=C:\\Temp\\profile --disk-cache-dir=C:\\Temp\\cache about:blank",
                   "109.0.1.2", "--remote-debugging-port=9222 --proxy-server=http://localhost:23456 --headless ",
                   "9222", "8080"},
        ChromeCase{"EveryProxyArgumentRewritten",
                   "--proxy-server=http://localhost:8080 --remote-debugging-port=9222 "
                   "--proxy-server=http://localhost:8081",
                   "120",
                   "--proxy-server=http://localhost:23456 --remote-debugging-port=9222 "
                   "--proxy-server=http://localhost:23456",
                   "9222", "8080"},
        // Without the pair nothing is removed.
        ChromeCase{"NoDiskCacheArgument",
                   "about:blank --user-data-dir=/p --proxy-server=http://localhost:8080 "
                   "--remote-debugging-port=9222",
                   "120",
                   "about:blank --user-data-dir=/p --proxy-server=http://localhost:23456 "
                   "--remote-debugging-port=9222",
                   "9222", "8080"},
        ChromeCase{"DiskCacheWithoutValueIsNoPair",
                   "--remote-debugging-port=9222 --proxy-server=http://localhost:8080 "
                   "--user-data-dir=/p --disk-cache-dir=",
                   "120",
                   "--remote-debugging-port=9222 --proxy-server=http://localhost:23456 "
                   "--user-data-dir=/p --disk-cache-dir=",
                   "9222", "8080"},
        // A form feed separates like a space, a carriage return is part of the line, a line
        // feed ends it.
        ChromeCase{"FormFeedAndCarriageReturnInsideTheLine",
                   "--remote-debugging-port=9222 --proxy-server=http://localhost:8080 "
                   "--user-data-dir=/p\r\f--disk-cache-dir=/c\r x",
                   "120", "--remote-debugging-port=9222 --proxy-server=http://localhost:23456 ", "9222", "8080"},
        ChromeCase{"LineFeedEndsThePair",
                   "--remote-debugging-port=9222 --proxy-server=http://localhost:8080 "
                   "--user-data-dir=/p --disk-cache-dir=/c\n--headless x",
                   "120", "--remote-debugging-port=9222 --proxy-server=http://localhost:23456 \n x", "9222", "8080"},
        // "\s" takes a line feed too, so the pair may be split over two lines.
        ChromeCase{"LineFeedAsTheSeparator",
                   "--remote-debugging-port=9222 --proxy-server=http://localhost:8080 "
                   "--user-data-dir=/p\n--disk-cache-dir=/c",
                   "100", "--remote-debugging-port=9222 --proxy-server=http://localhost:23456 ", "9222", "8080"},
        // Bytes that are not UTF-8 are part of the line like any other.
        ChromeCase{"NonUtf8BytesInTheProfilePath",
                   "--remote-debugging-port=9222 --proxy-server=http://localhost:8080 "
                   "--user-data-dir=/J\xe9r\xf4me --disk-cache-dir=/c\xff",
                   "100", "--remote-debugging-port=9222 --proxy-server=http://localhost:23456 ", "9222", "8080"}),
    [](const testing::TestParamInfo<ChromeCase>& param) { return param.param.name; });

TEST(ChromeArgsTest, HeadlessDependsOnTheMajorVersion) {
  const std::string args = "--remote-debugging-port=1 --proxy-server=http://localhost:2 --headless";
  const struct {
    std::string version;
    bool removed;
  } cases[] = {
      {"", false},
      {"abc", false},
      {"latest", false},
      {"109", false},
      {"109.9.9", false},
      {"110", true},
      {"110.0.5481.77", true},
      {"+110", true},
      {"-120", false},
      {"110abc", false},
      {".120", false},
      {"1_10", false},
      {"99999999999999999999999", true},
      {"-99999999999999999999999", false},
  };
  for (const auto& c : cases) {
    const auto result = TranslateChromeArgs(args, 10000, c.version);
    ASSERT_TRUE(result.ok()) << c.version;
    EXPECT_EQ(result->new_args, c.removed ? "--remote-debugging-port=1 --proxy-server=http://localhost:10000 "
                                          : "--remote-debugging-port=1 --proxy-server=http://localhost:10000 "
                                            "--headless")
        << "version " << c.version;
  }
}

TEST(ChromeArgsTest, ErrorsInTheirOrder) {
  const struct {
    std::string args;
    std::string error;
  } cases[] = {
      {"", kRemoteDebuggingError},
      {"about:blank --headless", kRemoteDebuggingError},
      {"--remote-debugging-port= --proxy-server=http://localhost:8080", kRemoteDebuggingError},
      {"--remote-debugging-port 9222 --proxy-server=http://localhost:8080", kRemoteDebuggingError},
      {"--remote-debugging-port=9222", kProxyServerError},
      {"--remote-debugging-port=9222 --proxy-server=http://localhost:", kProxyServerError},
      {"--remote-debugging-port=9222 --proxy-server=http://127.0.0.1:8080", kProxyServerError},
      {"--remote-debugging-port=9222 --proxy-server=localhost:8080", kProxyServerError},
  };
  for (const auto& c : cases) {
    const auto result = TranslateChromeArgs(c.args, 10000, "120");
    ASSERT_FALSE(result.ok()) << c.args;
    EXPECT_EQ(result.error().text(), c.error) << c.args;
    EXPECT_EQ(result.error().cause(), nullptr);
  }
}

TEST(ChromeArgsTest, HugeArgumentsStayCorrect) {
  const std::string filler(8 << 20, 'a');
  const std::string args = "--remote-debugging-port=9222 " + filler +
                           " --proxy-server=http://localhost:8080 --headless " + filler + " --user-data-dir=" + filler +
                           " --disk-cache-dir=" + filler;
  const auto result = TranslateChromeArgs(args, 10000, "120");
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->new_args,
            "--remote-debugging-port=9222 " + filler + " --proxy-server=http://localhost:10000  " + filler + " ");

  std::string manyHeadless;
  for (int i = 0; i < 200000; ++i) manyHeadless += "--headless ";
  const auto stripped =
      TranslateChromeArgs("--remote-debugging-port=1 --proxy-server=http://localhost:2 " + manyHeadless, 10000, "120");
  ASSERT_TRUE(stripped.ok());
  EXPECT_EQ(stripped->new_args,
            "--remote-debugging-port=1 --proxy-server=http://localhost:10000 " + std::string(200000, ' '));

  const auto missing = TranslateChromeArgs(filler + "\n" + filler, 10000, "120");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), kRemoteDebuggingError);
}

TEST(BrowserDispatchTest, ChromeAndEdgeUseTheChromeRules) {
  const std::string args =
      "about:blank --proxy-server=http://localhost:39453 --headless=new "
      "--remote-debugging-port=41235" +
      kProfilePair;
  for (const std::string type : {"CHROME", "EDGE"}) {
    const BrowserCapabilities browser{type, "120.0.2210.91", "WINDOWS_10_64"};
    const auto result = TranslateBrowserArgs(args, 23456, browser, "v15");
    ASSERT_TRUE(result.ok()) << type << ": " << result.error().text();
    EXPECT_EQ(result->new_args,
              "about:blank --proxy-server=http://localhost:23456 =new --remote-debugging-port=41235 ");
    EXPECT_EQ(result->debugging_port, "41235");
    EXPECT_EQ(result->proxy_port, "39453");
    EXPECT_EQ(result->foxdriver_port, "-1");
    EXPECT_EQ(result->marionette_port, "-1");
  }
}

TEST(BrowserDispatchTest, OtherTypesFailEvenWithCompleteArguments) {
  const std::string args = "--remote-debugging-port=9222 --proxy-server=http://localhost:8080";
  for (const std::string type : {"chrome", "Edge", "firefox", "SAFARI", "", "CHROME "}) {
    const auto result = TranslateBrowserArgs(args, 23456, {type, "120", ""}, "v13");
    ASSERT_FALSE(result.ok()) << type;
    EXPECT_EQ(result.error().text(), kRemoteDebuggingError) << type;
  }
}

}  // namespace
}  // namespace qb
