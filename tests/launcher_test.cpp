// The launcher as Cypress runs it: the built binary with its own HOME, working directory,
// environment and settings file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "support/emulator.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace qb {
namespace {

class Launch {
 public:
  Launch() {
    dir_.Write("home/.keep", "");
    dir_.Write("work/.keep", "");
    env = test::BaseEnvironment();
    env["HOME"] = home();
  }

  std::string home() const { return dir_.path() + "/home"; }
  std::string work() const { return dir_.path() + "/work"; }
  const test::TempDir& dir() const { return dir_; }

  // Writes the settings file in the working directory.
  void Settings(const std::string& yaml) { dir_.Write("work/quorbit-cypressbridge.conf", yaml); }

  test::ProcessResult Run(std::vector<std::string> args) const {
    args.insert(args.begin(), QB_BRIDGE_BINARY);
    return test::RunProcess({args, env, work()});
  }

  std::string Log() const { return dir_.Read("home/quorbit_cypressbridge.log"); }

  std::map<std::string, std::string> env;

 private:
  test::TempDir dir_;
};

const std::string kMinimal = "quorbit-apikey: KEY-1\nquorbit-project: 1b4e28ba-2fa1-11d2-883f-0016d3cca427\n";

TEST(LauncherTest, HelpAndBridgeVersionNeedNoSettings) {
  Launch launch;
  auto help = launch.Run({});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out,
            "Starting the Cypress bridge as a a standalone application does not work. Please see "
            "https://docs.quorbit.cloud/cypress-testing for instructions on how to use the Cypress bridge.\n"
            "You can use --bridgeversion to print out version information.\n\nVersion: 1.0.20\n\n");
  EXPECT_EQ(help.err, "");

  auto version = launch.Run({"--bridgeversion", "more", "args"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "quorbit-cypressbridge 1.0.20\n");
}

TEST(LauncherTest, HelpFlagsAloneNeedNoSettings) {
  Launch launch;
  for (const char* flag : {"--help", "-h"}) {
    auto help = launch.Run({flag});
    EXPECT_EQ(help.exit_status, 0) << flag;
    EXPECT_NE(help.out.find("You can use --bridgecheck"), std::string::npos) << flag << help.out;
    EXPECT_EQ(help.out.find("Did not find config file"), std::string::npos) << flag << help.out;
  }
}

// The self-check against a TLS platform with its own authority: what it reads, where each
// connection goes, the verified certificate; and the mistakes it names.
TEST(LauncherTest, BridgeCheckReportsSettingsProxiesAndTheVerifiedPlatform) {
  test::TestPki pki;
  test::Emulator emulator({"-no-browser", "-admin-listen", "127.0.0.1:0", "-tls-cert", pki.Path("server.pem"),
                           "-tls-key", pki.Path("server.key")});
  const std::string port = emulator.listen().substr(emulator.listen().rfind(':') + 1);
  const std::string base = "quorbit-baseuri: https://localhost:" + port + "/api/v1\n";
  const struct {
    const char* name;
    std::string settings;
    std::string trust;
    int exit_status;
    std::vector<std::string> lines;
  } cases[] = {
      {"proxy setting that is down",
       kMinimal + base + "proxy: corp:hidden-pw@127.0.0.1:1\n",
       pki.Path("ca.pem"),
       1,
       {"REST calls to https://localhost:" + port +
            "/api/v1: through http://corp:xxxxx@127.0.0.1:1 (the proxy setting)",
        "PROBLEM: connection to localhost:" + port + ": dial tcp 127.0.0.1:1: ",
        // The defaults shown are the ones a launch applies.
        "  version: (default) 90\n", "  platform: (default) WINDOWS_10_64\n", "  cypressVersion: (default) v12\n",
        "  sessionTimeout: (default) 6m0s\n", "  browserName: (default) CHROME\n", "  tunnelRedial: (default) true\n",
        "  keepaliveInterval: (default) 30s\n"}},
      {"direct and verified",
       kMinimal + base + "sessionTimeout: 10m\n",
       pki.Path("ca.pem"),
       0,
       {"REST calls to https://localhost:" + port +
            "/api/v1: direct: a loopback address never uses an environment proxy",
        "TLS connection to localhost:" + port + ": verified, certificate /CN=localhost (roots: " + pki.Path("ca.pem"),
        "Result: all checks passed"}},
      {"unknown authority",
       kMinimal + base,
       pki.Path("other-ca.pem"),
       1,
       {"certificate not trusted: unable to get local issuer certificate"}},
      {"misspelt keys",
       kMinimal + base + "quorbit-baseurl: https://x\nsessionTimeout: 600\nkeepaliveInterval: 30\n",
       pki.Path("ca.pem"),
       1,
       {"PROBLEM: unknown setting \"quorbit-baseurl\": did you mean \"quorbit-baseuri\"?",
        "PROBLEM: sessionTimeout is 600ns, under 10s", "PROBLEM: keepaliveInterval is 30ns, under 1s",
        "Result: 3 problem(s)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    launch.Settings(c.settings);
    launch.env["SSL_CERT_FILE"] = c.trust;
    launch.env["HTTPS_PROXY"] = "http://127.0.0.1:1";
    auto check = launch.Run({"--bridgecheck"});
    EXPECT_EQ(check.exit_status, c.exit_status) << check.out << check.err;
    for (const auto& line : c.lines) EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;
    EXPECT_NE(check.out.find("quorbit-apikey: xxxxx\n"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("KEY-1"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("hidden-pw"), std::string::npos) << check.out;
  }
}

// A quoted YAML value may hold any control character. Wherever the settings file's text reaches
// a console line or a log line, it is escaped, so that it can neither end the line nor forge
// another one.
TEST(LauncherTest, TextFromTheSettingsFileStaysOnItsLine) {
  const std::string forging =
      "quorbit-user: \"me\\nforged user line\"\n"
      "quorbit-baseuri: \"http://127.0.0.1:1/api\\r\\nforged base line\"\n"
      "\"unknown\\e[2k\\nforged key line\": 1\n";
  // What follows a raw line feed starts a line of its own.
  const auto forged_lines = [](const std::string& text) {
    std::vector<std::string> forged;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("forged")) forged.push_back(line);
    }
    return forged;
  };

  Launch check;
  check.Settings(kMinimal + forging);
  const auto report = check.Run({"--bridgecheck"});
  EXPECT_EQ(report.exit_status, 1);
  EXPECT_EQ(forged_lines(report.out), std::vector<std::string>{}) << report.out;
  EXPECT_EQ(report.out.find('\x1b'), std::string::npos) << report.out;
  for (const std::string line :
       {"  quorbit-user: me\\nforged user line\n", "  quorbit-baseuri: http://127.0.0.1:1/api\\r\\nforged base line\n",
        "  PROBLEM: unknown setting \"unknown\\x1b[2k\\nforged key line\": did you mean "}) {
    EXPECT_NE(report.out.find(line), std::string::npos) << line << "\n" << report.out;
  }

  Launch launch;
  launch.Settings(kMinimal + forging);
  const auto run =
      launch.Run({"about:blank", "--remote-debugging-port=41235", "--proxy-server=http://localhost:41236"});
  EXPECT_EQ(run.exit_status, 1);
  // The base URI does not parse: the fatal line names it, on one line.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("quorbit cypressbridge has crashed: parse http://127.0.0.1:1/api\\r\\nforged base line: "),
            std::string::npos)
      << run.err;
  const std::string log = launch.Log();
  EXPECT_EQ(forged_lines(log), std::vector<std::string>{}) << log;
  EXPECT_NE(log.find("Requesting Cypress session for user [me\\nforged user line] in project "), std::string::npos)
      << log;
}

TEST(LauncherTest, ProbeAnswersLikeTheBrowser) {
  const struct {
    std::string settings;
    std::string answer;
  } cases[] = {
      {"", "Google Chrome 90.0.0\n"},
      {"browserName: edge\nversion: 120\n", "Google Chrome 120.0.0.0\n"},
      {"browserName: Firefox\nversion: 115\n", "Mozilla Firefox 115.0.0.0\n"},
      {"browserName: FIREFOX\nversion: 115\ncypressVersion: v13\n", "Mozilla Firefox 115.0\n"},
      {"version: 120.0\n", "Google Chrome 120.0.0\n"},
      {"version: 120.0.6099.109\n", "Google Chrome 120.0.6099.109.0.0\n"},
      {"cypressVersion: v15\n", "Google Chrome 90.0.0\n"},
      // A line feed in the version cannot make a second answer line.
      {"version: \"120\\nGoogle Chrome 1\"\n", "Google Chrome 120\\nGoogle Chrome 1.0.0\n"},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.Settings(kMinimal + c.settings);
    auto result = launch.Run({"--version"});
    EXPECT_EQ(result.exit_status, 0) << c.settings;
    EXPECT_EQ(result.out, c.answer) << c.settings;
    EXPECT_EQ(result.err, "") << c.settings;
  }
}

TEST(LauncherTest, LogFileRecordsTheStartUp) {
  Launch launch;
  launch.Settings(kMinimal + "BROWSERNAME: firefox\nversion: 115\ncypressVersion: v13\n");
  auto result = launch.Run({"--version"});
  ASSERT_EQ(result.exit_status, 0);
  const std::string log = launch.Log();
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> messages;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) messages.push_back((*it)[1]);
  EXPECT_EQ(messages, (std::vector<std::string>{"Using config file " + launch.work() + "/quorbit-cypressbridge.conf",
                                                "Start parsing args --version", "Firefox", "Mozilla Firefox 115"}));
}

TEST(LauncherTest, BadCypressVersionIsReportedOnStandardOutput) {
  for (const std::string value : {"v16", "V13", "13"}) {
    Launch launch;
    launch.Settings(kMinimal + "cypressVersion: " + value + "\n");
    for (const auto& args : {std::vector<std::string>{"--version"}, std::vector<std::string>{"about:blank", "--x"}}) {
      auto result = launch.Run(args);
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, "Error: Invalid Cypress-Version: " + value + ", should be one of 'v12', 'v13' or 'v14'\n");
    }
    EXPECT_NE(launch.Log().find("Closing log file\n"), std::string::npos);
  }
}

TEST(LauncherTest, FatalChecksInTheirOrder) {
  const struct {
    std::string settings;
    std::string message;
  } cases[] = {
      {"quorbit-project: p\n",
       "Config file does not contain a 'quorbit-apikey' entry and QUORBIT_API_KEY environment variable is not set"},
      {"quorbit-apikey: 0123abcd-4567-89ef-0123-456789abcdef\nquorbit-project: p\n",
       "The apikey you are using requires that you add a quorbit-user (email) to the cypressbridge config"},
      {"quorbit-apikey: k\n", "Config file does not contain a 'quorbit-project' entry"},
      {kMinimal + "browserName: safari\n", "Unknown browser"},
      {kMinimal + "quorbit-project: ''\n", "Config file does not contain a 'quorbit-project' entry"},
  };
  for (const auto& c : cases) {
    Launch launch;
    launch.Settings(c.settings);
    auto result = launch.Run({"--version"});
    EXPECT_EQ(result.exit_status, 1) << c.settings;
    EXPECT_EQ(result.out, "") << c.settings;
    const std::string log = launch.Log();
    EXPECT_NE(log.find(c.message + "\n"), std::string::npos) << log;
    // The fatal line also reaches standard error, where the user sees it: one dated line.
    EXPECT_TRUE(std::regex_search(result.err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << result.err;
    EXPECT_TRUE(result.err.ends_with(" " + c.message + "\n")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(log.find("Closing log file"), std::string::npos);
  }
}

TEST(LauncherTest, FatalsBeforeTheLogFileGoToStandardError) {
  const struct {
    std::string settings;  // empty: no settings file at all
    std::string message;
  } cases[] = {
      {"",
       "Did not find config file. I have looked at '{home}/quorbit-cypressbridge.conf' and "
       "'{home}/.quorbit/quorbit-cypressbridge.conf'"},
      {"- a list\n", "Could not read config file"},
      {"key: [unclosed\n", "Could not read config file"},
      {std::string("bin\0ary\xff junk", 13), "Could not read config file"},
      {"logfile: /proc/no/such/dir/x.log\nquorbit-apikey: k\n",
       "Could not create logfileopen /proc/no/such/dir/x.log: "},
  };
  for (const auto& c : cases) {
    Launch launch;
    if (!c.settings.empty()) launch.Settings(c.settings);
    auto result = launch.Run({"--version"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    const std::string expected = std::regex_replace(c.message, std::regex("\\{home\\}"), launch.home());
    EXPECT_TRUE(std::regex_match(result.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)"))) << result.err;
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
  }
}

// Only a regular file of at most 1 MiB is read: a device, a FIFO or a runaway file cannot make
// the start hang or swallow memory.
TEST(LauncherTest, SettingsFileMustBeASmallRegularFile) {
  Launch launch;
  const std::string fifo = launch.dir().path() + "/settings.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  launch.dir().Write("dir/.keep", "");
  const std::string comment_line = "# " + std::string(1022, 'x') + "\n";  // 1 KiB a line
  std::string just_fits = kMinimal;
  while (just_fits.size() + comment_line.size() <= (1u << 20)) just_fits += comment_line;
  just_fits += std::string((1u << 20) - just_fits.size() - 1, '#') + "\n";
  ASSERT_EQ(just_fits.size(), 1u << 20);
  const std::string one_byte_more = just_fits + "\n";
  const struct {
    std::string path;
    bool readable;
  } cases[] = {
      {launch.dir().Write("fits.yml", just_fits), true},
      {launch.dir().Write("too-big.yml", one_byte_more), false},
      {fifo, false},
      {"/dev/zero", false},
      {launch.dir().path() + "/dir", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Launch run;
    run.env["QUORBIT_CYPRESSBRIDGE_CONFIGPATH"] = c.path;
    const auto result = run.Run({"--version"});
    ASSERT_FALSE(result.timed_out);
    if (c.readable) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_EQ(result.out, "Google Chrome 90.0.0\n");
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_NE(result.err.find("Could not read config file\n"), std::string::npos) << result.err;
    }
  }
}

TEST(LauncherTest, SettingsFromTheEnvironment) {
  Launch launch;
  launch.dir().Write("elsewhere/settings.yml", "quorbit-project: p\nbrowserName: edge\n");
  launch.env["QUORBIT_CYPRESSBRIDGE_CONFIGPATH"] = launch.dir().path() + "/elsewhere/settings.yml";
  launch.env["QUORBIT_API_KEY"] = "from-env";
  auto result = launch.Run({"--version"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "Google Chrome 90.0.0.0\n");
  EXPECT_NE(launch.Log().find("Using config file " + launch.dir().path() + "/elsewhere/settings.yml\n"),
            std::string::npos);

  launch.env["QUORBIT_CYPRESSBRIDGE_CONFIGPATH"] = launch.dir().path() + "/missing.yml";
  result = launch.Run({"--version"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(
      result.err.find("Did not find config file. I have looked at '" + launch.dir().path() +
                      "/missing.yml, as configured by the environment variable QUORBIT_CYPRESSBRIDGE_CONFIGPATH\n"),
      std::string::npos)
      << result.err;
}

TEST(LauncherTest, LogFileIsCreatedWithItsDirectoryAndAppendedTo) {
  Launch launch;
  launch.Settings(kMinimal + "logfile: logs/new/bridge.log\n");
  const mode_t previous = ::umask(027);
  auto first = launch.Run({"--version"});
  ::umask(previous);
  auto second = launch.Run({"--version"});
  ASSERT_EQ(first.exit_status, 0);
  ASSERT_EQ(second.exit_status, 0);
  const std::string path = launch.work() + "/logs/new/bridge.log";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string log = launch.dir().Read("work/logs/new/bridge.log");
  size_t count = 0;
  for (size_t at = log.find("Using config file"); at != std::string::npos; at = log.find("Using config file", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
}

TEST(LauncherTest, ALaunchLogsTheSessionRequest) {
  Launch launch;
  launch.Settings(kMinimal + "quorbit-user: me@example.com\nplatform: LINUX\n");
  auto result = launch.Run({"about:blank", "--remote-debugging-port=41235"});
  EXPECT_NE(launch.Log().find("Start parsing args about:blank --remote-debugging-port=41235\n"), std::string::npos);
  EXPECT_NE(launch.Log().find("Requesting Cypress session for user [me@example.com] in project "
                              "[1b4e28ba-2fa1-11d2-883f-0016d3cca427] with [browser: CHROME], [platform: LINUX], "
                              "[version: 90]\n"),
            std::string::npos)
      << launch.Log();
}

}  // namespace
}  // namespace qb
