// The Firefox rules: ports from the command line and the profile's user.js, the profile rewritten
// and attached as a base64 block.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "launcher/browser_args.h"
#include "support/temp_dir.h"

namespace qb {
namespace {

constexpr char kRemoteDebuggingError[] = "browserArgs does not contain a '--remote-debugging-port' argument";
constexpr char kProfileError[] = "browserArgs does not contain a '-profile' argument";
constexpr char kProxyPortError[] = "browserArgs does not contain a valid http_proxy port";
constexpr char kFoxdriverError[] = "browserArgs does not contain a valid foxdriver port";
constexpr char kMarionetteError[] = "browserArgs does not contain a valid marionette port";

// One preference a line, as Cypress 12 and 13 write it.
std::string CypressUserJs(const std::string& eol = "\n") {
  const std::vector<std::string> lines = {
      R"(user_pref("network.proxy.type", 1);)",
      R"(user_pref("network.proxy.http", "localhost");)",
      R"(user_pref("network.proxy.http_port", 39453);)",
      R"(user_pref("network.proxy.ssl", "localhost");)",
      R"(user_pref("network.proxy.ssl_port", 39453);)",
      R"(user_pref("network.proxy.no_proxies_on", "");)",
      R"(user_pref("network.proxy.allow_hijacking_localhost", true);)",
      R"(user_pref("devtools.debugger.remote-enabled", true);)",
      R"(user_pref("devtools.debugger.remote-host", "127.0.0.1");)",
      R"(user_pref("devtools.debugger.remote-port", 41237);)",
      R"(user_pref("marionette.port", 41238);)",
      R"(user_pref("remote.enabled", true);)",
      R"(user_pref("browser.download.folderList", 2);)",
      R"(user_pref("browser.download.dir", "/home/u/proj/cypress/downloads");)",
      R"(user_pref("browser.helperApps.neverAsk.saveToDisk", "application/pdf,...");)",
      R"(user_pref("browser.cache.disk.parent_directory", "/home/u/.config/Cypress/CypressCache");)",
  };
  std::string text;
  for (const auto& line : lines) text += line + eol;
  return text;
}

// What remains of CypressUserJs() for the remote browser with the new proxy port 23456.
std::string RewrittenCypressUserJs() {
  return "user_pref(\"network.proxy.type\", 1);\n"
         "user_pref(\"network.proxy.http\", \"localhost\");\n"
         "user_pref(\"network.proxy.http_port\", 23456);\n"
         "user_pref(\"network.proxy.ssl\", \"localhost\");\n"
         "user_pref(\"network.proxy.ssl_port\", 23456);\n"
         "user_pref(\"network.proxy.no_proxies_on\", \"\");\n"
         "user_pref(\"network.proxy.allow_hijacking_localhost\", true);\n"
         "user_pref(\"devtools.debugger.remote-enabled\", true);\n"
         "user_pref(\"devtools.debugger.remote-host\", \"127.0.0.1\");\n"
         "user_pref(\"devtools.debugger.remote-port\", 41237);\n"
         "user_pref(\"marionette.port\", 41238);\n"
         "user_pref(\"remote.enabled\", true);\n";
}

// A profile geckodriver writes for Cypress 13.15.1 and later: no Foxdriver port.
std::string GeckodriverUserJs() {
  return "user_pref(\"marionette.port\", 2828);\n"
         "user_pref(\"network.proxy.type\", 1);\n"
         "user_pref(\"network.proxy.http\", \"localhost\");\n"
         "user_pref(\"network.proxy.http_port\", 39453);\n"
         "user_pref(\"browser.download.dir\", \"/home/u/proj/cypress/downloads\");\n"
         "user_pref(\"remote.active-protocols\", 1);\n";
}

// Standard base64 without line breaks, decoded; "" when it is not.
std::string Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0 || text.find_first_of("\r\n") != std::string::npos) return "";
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n));
  if (text.ends_with("=="))
    out.resize(out.size() - 2);
  else if (text.ends_with("="))
    out.resize(out.size() - 1);
  return out;
}

// new_args split at the block: the arguments before it, the decoded profile and the version after.
struct Attached {
  std::string args;
  std::string profile;
  std::string version;
};

Attached SplitBlock(const std::string& new_args) {
  const size_t begin = new_args.rfind(" --tempArgBEGIN:");
  const size_t end = new_args.rfind("END:");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  const size_t payload = begin + std::string(" --tempArgBEGIN:").size();
  return {new_args.substr(0, begin), Base64Decode(new_args.substr(payload, end - payload)), new_args.substr(end + 4)};
}

struct FirefoxCase {
  std::string name;
  std::string args;  // "DIR" stands for the profile directory
  std::string cypress_version;
  std::string userJs;
  std::string argsBeforeBlock;
  std::string profile;
  std::string debugging_port;
  std::string proxy_port;
  std::string foxdriver_port;
  std::string marionette_port;
};

void PrintTo(const FirefoxCase& c, std::ostream* os) { *os << c.name; }

std::string WithDir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
  return text;
}

const std::string kDirectSpawn =
    "about:blank -marionette -new-instance -foreground -start-debugger-server -no-remote "
    "--remote-debugging-port=41236 -headless -profile DIR";
const std::string kGeckodriver = "--marionette -headless --remote-debugging-port 41236 -profile DIR";

class FirefoxArgsTest : public testing::TestWithParam<FirefoxCase> {};

TEST_P(FirefoxArgsTest, AttachesTheRewrittenProfile) {
  const FirefoxCase& c = GetParam();
  test::TempDir dir;
  dir.Write("profile/user.js", c.userJs);
  const std::string profile_dir = dir.path() + "/profile";

  const auto result = TranslateFirefoxArgs(WithDir(c.args, profile_dir), 23456, c.cypress_version);
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->debugging_port, c.debugging_port);
  EXPECT_EQ(result->proxy_port, c.proxy_port);
  EXPECT_EQ(result->foxdriver_port, c.foxdriver_port);
  EXPECT_EQ(result->marionette_port, c.marionette_port);
  const Attached attached = SplitBlock(result->new_args);
  EXPECT_EQ(attached.args, c.argsBeforeBlock);
  EXPECT_EQ(attached.profile, c.profile);
  EXPECT_EQ(attached.version, c.cypress_version);
}

INSTANTIATE_TEST_SUITE_P(
    Launches, FirefoxArgsTest,
    testing::Values(
        // Cypress 12 and 13 spawn Firefox themselves; the spaces around -headless stay.
        FirefoxCase{"Cypress12", kDirectSpawn, "v12", CypressUserJs(),
                    "about:blank -marionette -new-instance -foreground -start-debugger-server "
                    "-no-remote --remote-debugging-port=41236  ",
                    RewrittenCypressUserJs(), "41236", "39453", "41237", "41238"},
        FirefoxCase{"Cypress13", kDirectSpawn, "v13", CypressUserJs(),
                    "about:blank -marionette -new-instance -foreground -start-debugger-server "
                    "-no-remote --remote-debugging-port=41236  ",
                    RewrittenCypressUserJs(), "41236", "39453", "41237", "41238"},
        // From v14 on the Foxdriver port is not looked for.
        FirefoxCase{"Cypress14DirectSpawn", kDirectSpawn, "v14", CypressUserJs(),
                    "about:blank -marionette -new-instance -foreground -start-debugger-server "
                    "-no-remote --remote-debugging-port=41236  ",
                    RewrittenCypressUserJs(), "41236", "39453", "-1", "41238"},
        // geckodriver: "--remote-debugging-port P" with a space, no Foxdriver port in user.js.
        FirefoxCase{"Cypress13Geckodriver", kGeckodriver, "v13", CypressUserJs(),
                    "--marionette  --remote-debugging-port 41236 ", RewrittenCypressUserJs(), "41236", "39453", "41237",
                    "41238"},
        FirefoxCase{"Cypress14Geckodriver", kGeckodriver, "v14", GeckodriverUserJs(),
                    "--marionette  --remote-debugging-port 41236 ",
                    "user_pref(\"marionette.port\", 2828);\n"
                    "user_pref(\"network.proxy.type\", 1);\n"
                    "user_pref(\"network.proxy.http\", \"localhost\");\n"
                    "user_pref(\"network.proxy.http_port\", 23456);\n"
                    "user_pref(\"remote.active-protocols\", 1);\n",
                    "41236", "39453", "-1", "2828"},
        FirefoxCase{"Cypress15Geckodriver", kGeckodriver, "v15", GeckodriverUserJs(),
                    "--marionette  --remote-debugging-port 41236 ",
                    "user_pref(\"marionette.port\", 2828);\n"
                    "user_pref(\"network.proxy.type\", 1);\n"
                    "user_pref(\"network.proxy.http\", \"localhost\");\n"
                    "user_pref(\"network.proxy.http_port\", 23456);\n"
                    "user_pref(\"remote.active-protocols\", 1);\n",
                    "41236", "39453", "-1", "2828"},
        // CRLF: a removed line takes the line feed before it and leaves its own carriage return.
        FirefoxCase{"CrlfLineEnds", kDirectSpawn, "v13", CypressUserJs("\r\n"),
                    "about:blank -marionette -new-instance -foreground -start-debugger-server "
                    "-no-remote --remote-debugging-port=41236  ",
                    [] {
                      // Each of the four removed lines leaves its carriage return behind.
                      std::string expected;
                      for (const char ch : RewrittenCypressUserJs()) {
                        if (ch == '\n')
                          expected += "\r\n";
                        else
                          expected += ch;
                      }
                      expected.pop_back();
                      return expected + "\r\r\r\r\n";
                    }(),
                    "41236", "39453", "41237", "41238"},
        // Only lines that begin with user_pref after a line feed go; names that merely begin
        // with the words go too; "." is one character, a UTF-8 one included.
        FirefoxCase{"WhichLinesAreRemoved", "--remote-debugging-port=1 -profile DIR", "v14",
                    "user_pref(\"browser.cache.disk.enable\", false);\n"
                    "user_pref(\"network.proxy.http_port\", 39453);\n"
                    " user_pref(\"browser.cache.disk.enable\", false);\n"
                    "user_pref(\"browser.cache.disk.enable\", false);\n"
                    "user_pref(\"browser.downloads.anything\", 1); // ); tail\r\n"
                    "user_pref(\"browser\xe2\x82\xac"
                    "download.dir\", 1);\n"
                    "user_pref(\"browser..download.dir\", 1);\n"
                    "user_pref(\"browser.download.dir\", \"C:\\\\Users\\\\J\xe9r\xf4me\");\n"
                    "user_pref(\"browser.download.dir\", \"a\rb\");\n"
                    "user_pref(\"marionette.port\", 2828);\n",
                    "--remote-debugging-port=1 ",
                    "user_pref(\"browser.cache.disk.enable\", false);\n"
                    "user_pref(\"network.proxy.http_port\", 23456);\n"
                    " user_pref(\"browser.cache.disk.enable\", false); tail\r\n"
                    "user_pref(\"browser..download.dir\", 1);\n"
                    "user_pref(\"marionette.port\", 2828);\n",
                    "1", "39453", "-1", "2828"},
        // The old port is replaced wherever it stands; the other captured values are kept as
        // written, not checked for being numbers.
        FirefoxCase{"PortTextReplacedEverywhere", "--remote-debugging-port=1 -profile DIR", "v13",
                    "user_pref(\"network.proxy.http_port\", 39453);\n"
                    "user_pref(\"app.note\", \"x39453y\");\n"
                    "user_pref(\"devtools.debugger.remote-port\", \"six\");\n"
                    "user_pref(\"marionette.port\", 2828); user_pref(\"a\", 1);\n",
                    "--remote-debugging-port=1 ",
                    "user_pref(\"network.proxy.http_port\", 23456);\n"
                    "user_pref(\"app.note\", \"x23456y\");\n"
                    "user_pref(\"devtools.debugger.remote-port\", \"six\");\n"
                    "user_pref(\"marionette.port\", 2828); user_pref(\"a\", 1);\n",
                    "1", "39453", "\"six\"", "2828); user_pref(\"a\", 1"},
        // The profile path is trimmed; "--profile" counts from its second dash.
        FirefoxCase{"ProfilePathTrimmed", "--remote-debugging-port=7 --profile \t DIR \t", "v15", GeckodriverUserJs(),
                    "--remote-debugging-port=7 -",
                    "user_pref(\"marionette.port\", 2828);\n"
                    "user_pref(\"network.proxy.type\", 1);\n"
                    "user_pref(\"network.proxy.http\", \"localhost\");\n"
                    "user_pref(\"network.proxy.http_port\", 23456);\n"
                    "user_pref(\"remote.active-protocols\", 1);\n",
                    "7", "39453", "-1", "2828"},
        // Bytes of any value pass through where no rule touches them.
        FirefoxCase{
            "BinaryJunkPassesThrough", "--remote-debugging-port=1 -profile DIR", "v14",
            std::string("\x00\xff\xfe junk\n", 10) + "user_pref(\"network.proxy.http_port\", 39453);\n" +
                std::string("\xc3\x28\xa0\xa1\x00\x01\x7f\r\f\x80\n", 12) + "user_pref(\"marionette.port\", 2828);",
            "--remote-debugging-port=1 ",
            std::string("\x00\xff\xfe junk\n", 10) + "user_pref(\"network.proxy.http_port\", 23456);\n" +
                std::string("\xc3\x28\xa0\xa1\x00\x01\x7f\r\f\x80\n", 12) + "user_pref(\"marionette.port\", 2828);",
            "1", "39453", "-1", "2828"}),
    [](const testing::TestParamInfo<FirefoxCase>& param) { return param.param.name; });

TEST(FirefoxArgsTest, BlockIsStandardBase64AtTheVeryEnd) {
  test::TempDir dir;
  dir.Write("user.js", std::string("user_pref(\"network.proxy.http_port\", 39453);\n"
                                   "user_pref(\"marionette.port\", 2828);\n"
                                   "\xfb\xef\xbe\xff\xff\xff?>"));
  const auto result = TranslateFirefoxArgs("--remote-debugging-port=1 -profile " + dir.path(), 12345, "v15");
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->new_args,
            "--remote-debugging-port=1  --tempArgBEGIN:"
            "dXNlcl9wcmVmKCJuZXR3b3JrLnByb3h5Lmh0dHBfcG9ydCIsIDEyMzQ1KTsKdXNlcl9wcmVmKCJtYXJpb25l"
            "dHRlLnBvcnQiLCAyODI4KTsK++++////Pz4=END:v15");
}

TEST(FirefoxArgsTest, ErrorsInTheirOrder) {
  const std::string proxy = "user_pref(\"network.proxy.http_port\", 39453);\n";
  const std::string foxdriver = "user_pref(\"devtools.debugger.remote-port\", 6000);\n";
  const std::string marionette = "user_pref(\"marionette.port\", 2828);\n";
  const struct {
    std::string args;
    std::string cypress_version;
    std::string userJs;
    std::string error;
  } cases[] = {
      {"-profile DIR", "v13", proxy + foxdriver + marionette, kRemoteDebuggingError},
      {"--remote-debugging-port 1 -profile DIR", "v12", proxy + foxdriver + marionette, kRemoteDebuggingError},
      {"--remote-debugging-port=x1 -profile DIR", "v14", proxy + marionette, kRemoteDebuggingError},
      {"--remote-debugging-port\n1 -profile DIR", "v14", proxy + marionette, kRemoteDebuggingError},
      {"--remote-debugging-port=1 -no-remote", "v13", proxy + foxdriver + marionette, kProfileError},
      {"--remote-debugging-port=1 -profile DIR", "v13", foxdriver + marionette, kProxyPortError},
      {"--remote-debugging-port=1 -profile DIR", "v13",
       "user_pref(\"network.proxy.http_port\",39453);\n" + foxdriver + marionette, kProxyPortError},
      // An empty port text would have every position of the profile replaced.
      {"--remote-debugging-port=1 -profile DIR", "v13",
       "user_pref(\"network.proxy.http_port\", );\n" + foxdriver + marionette, kProxyPortError},
      {"--remote-debugging-port=1 -profile DIR", "v12", proxy + marionette, kFoxdriverError},
      {"--remote-debugging-port=1 -profile DIR", "v13", proxy + marionette, kFoxdriverError},
      {"--remote-debugging-port=1 -profile DIR", "v13", proxy + foxdriver, kMarionetteError},
      {"--remote-debugging-port=1 -profile DIR", "v15", proxy, kMarionetteError},
      {"--remote-debugging-port=1 -profile DIR", "v15", marionette, kProxyPortError},
      {"--remote-debugging-port=1 -profile DIR", "v14", "", kProxyPortError},
      {"--remote-debugging-port=1 -profile DIR", "v14", std::string("\x00\xff\n\r\x80", 5), kProxyPortError},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    dir.Write("user.js", c.userJs);
    const auto result = TranslateFirefoxArgs(WithDir(c.args, dir.path()), 10000, c.cypress_version);
    ASSERT_FALSE(result.ok()) << c.args << " / " << c.cypress_version;
    EXPECT_EQ(result.error().text(), c.error) << c.args << " / " << c.cypress_version;
  }
}

TEST(FirefoxArgsTest, UnreadableProfileNamesTheReadError) {
  test::TempDir dir;
  dir.Write("empty/.keep", "");
  dir.Write("nested/user.js/.keep", "");
  const std::string file = dir.Write("file", "x");
  // A FIFO nobody writes to and an endless device would block or never end the read.
  dir.Write("fifo/.keep", "");
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo/user.js").c_str(), 0600), 0);
  dir.Write("device/.keep", "");
  ASSERT_EQ(::symlink("/dev/zero", (dir.path() + "/device/user.js").c_str()), 0);
  dir.Write("huge/user.js", std::string((16 << 20) + 1, '\n'));
  const struct {
    std::string profile_arg;
    std::string error;
  } cases[] = {
      {dir.path() + "/empty", "open " + dir.path() + "/empty/user.js: no such file or directory"},
      {dir.path() + "/missing", "open " + dir.path() + "/missing/user.js: no such file or directory"},
      {file, "open " + file + "/user.js: not a directory"},
      {dir.path() + "/nested", "read " + dir.path() + "/nested/user.js: is a directory"},
      {dir.path() + "/fifo", "read " + dir.path() + "/fifo/user.js: not a regular file"},
      {dir.path() + "/device", "read " + dir.path() + "/device/user.js: not a regular file"},
      {dir.path() + "/huge", "read " + dir.path() + "/huge/user.js: larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    const auto result = TranslateFirefoxArgs("--remote-debugging-port=1 -profile " + c.profile_arg, 1, "v14");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "browserArgs does contain an invalid profilePath: '" + c.error + "'");
  }
}

TEST(FirefoxArgsTest, UserJsWithoutReadPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  test::TempDir dir;
  const std::string userJs = dir.Write("user.js", "user_pref(\"marionette.port\", 2828);\n");
  ASSERT_EQ(::chmod(userJs.c_str(), 0), 0);
  const auto result = TranslateFirefoxArgs("--remote-debugging-port=1 -profile " + dir.path(), 1, "v14");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(),
            "browserArgs does contain an invalid profilePath: 'open " + userJs + ": permission denied'");
}

TEST(FirefoxArgsTest, ProfileAsTheLastWordReadsTheRoot) {
  if (::access("/user.js", F_OK) == 0) GTEST_SKIP() << "/user.js exists on this machine";
  const auto result = TranslateFirefoxArgs("--remote-debugging-port=1 -profile", 1, "v14");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text(),
            "browserArgs does contain an invalid profilePath: 'open /user.js: no such file or "
            "directory'");
}

TEST(FirefoxArgsTest, HugeInputsStayCorrect) {
  test::TempDir dir;
  std::string junk;
  for (int i = 0; i < 100000; ++i) junk += "user_pref(\"browser.download.x\", \"" + std::to_string(i) + "\");\n";
  // A kept value far longer than one piece of the base64 encoding.
  std::string bigValue;
  for (int i = 0; i < 300001; ++i) bigValue += static_cast<char>(i * 7 % 251 + 1);
  dir.Write("user.js", "user_pref(\"network.proxy.http_port\", 39453);\n" + junk +
                           "user_pref(\"marionette.port\", 2828);\n" + bigValue);
  const std::string filler(4 << 20, '-');
  const auto result =
      TranslateFirefoxArgs(filler + " --remote-debugging-port=1 " + filler + " -profile " + dir.path(), 23456, "v14");
  ASSERT_TRUE(result.ok()) << result.error().text();
  const Attached attached = SplitBlock(result->new_args);
  EXPECT_EQ(attached.profile,
            "user_pref(\"network.proxy.http_port\", 23456);\n"
            "user_pref(\"marionette.port\", 2828);\n" +
                bigValue);
  // "-headless" is not in the filler, but every "-" stays.
  EXPECT_EQ(attached.args, filler + " --remote-debugging-port=1 " + filler + " ");

  const auto missing = TranslateFirefoxArgs(filler + "\n" + filler, 1, "v13");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), kRemoteDebuggingError);
}

TEST(BrowserDispatchTest, FirefoxUsesTheCypressVersion) {
  test::TempDir dir;
  dir.Write("user.js", CypressUserJs());
  const std::string args = WithDir(kGeckodriver, dir.path());
  const BrowserCapabilities firefox{"FIREFOX", "115.0", "WINDOWS_10_64"};

  const auto v14 = TranslateBrowserArgs(args, 23456, firefox, "v14");
  ASSERT_TRUE(v14.ok()) << v14.error().text();
  EXPECT_EQ(v14->foxdriver_port, "-1");
  EXPECT_TRUE(v14->new_args.ends_with("END:v14"));

  const auto v12 = TranslateBrowserArgs(args, 23456, firefox, "v12");
  ASSERT_FALSE(v12.ok());
  EXPECT_EQ(v12.error().text(), kRemoteDebuggingError);
}

}  // namespace
}  // namespace qb
