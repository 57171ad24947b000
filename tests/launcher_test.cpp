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

  // Writes files below the test's folder and names `configured` in QUORBIT_CYPRESSBRIDGE_CONFIGPATH
  // unless it is empty.
  void Files(const std::map<std::string, std::string>& files, const std::string& configured) {
    for (const auto& [path, content] : files) dir_.Write(path, content);
    if (!configured.empty()) env["QUORBIT_CYPRESSBRIDGE_CONFIGPATH"] = configured;
  }

  // `text` with {home} and {work} replaced by the folders.
  std::string Expand(const std::string& text) const {
    return std::regex_replace(std::regex_replace(text, std::regex("\\{home\\}"), home()), std::regex("\\{work\\}"),
                              work());
  }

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

// The help needs no settings file and names what a user needs to know: how Cypress starts the
// bridge, the other answers, where the settings are searched, the settings, the environment, the
// log and the exit statuses.
TEST(LauncherTest, HelpNeedsNoSettings) {
  Launch launch;
  for (const char* flag : {"--help", "-h", "help"}) {
    SCOPED_TRACE(flag);
    auto help = launch.Run({flag});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    for (const std::string& part : std::vector<std::string>{
             "cypress run --browser quorbit-chrome", "--bridgecheck", "--bridgeversion",
             " quorbit-cypressbridge.conf.json ", " quorbit-cypressbridge.conf\n",
             "    " + launch.home() + "/.quorbit\n    " + launch.home() + "\n    " + launch.work() + "\n",
             "  quorbit-apikey: required (or QUORBIT_API_KEY)\n", "  version: 90\n", "  sessionTimeout: 6m0s\n",
             "  logfile: " + launch.home() + "/quorbit_cypressbridge.log\n", "QUORBIT_CYPRESSBRIDGE_CONFIGPATH",
             "HTTPS_PROXY", "SSL_CERT_FILE", "Exit status:\n  0 ", "\n  1 "}) {
      EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    }
  }
  auto version = launch.Run({"-v"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, "quorbit-cypressbridge 1.0.20\n");
}

// The npm helper asks for the remote browser of the settings: one JSON line, read as a launch
// reads the settings, with no log file opened.
TEST(LauncherTest, BridgeBrowserAnswersWithTheSettingsBrowser) {
  const struct {
    std::string settings;  // after kMinimal
    int exit_status;
    std::string out;
    std::string err;  // a part of it
  } cases[] = {
      {"", 0, "{\"browserName\":\"CHROME\",\"family\":\"chromium\",\"version\":\"90\"}\n", ""},
      {"browserName: Edge\nversion: 120.0\n", 0,
       "{\"browserName\":\"EDGE\",\"family\":\"chromium\",\"version\":\"120\"}\n", ""},
      {"browserName: firefox\nversion: \"115\\n\\\"x\"\n", 0,
       "{\"browserName\":\"FIREFOX\",\"family\":\"firefox\",\"version\":\"115\\n\\\"x\"}\n", ""},
      {"browserName: safari\n", 1, "", "Unknown browser\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    Launch launch;
    launch.Settings(kMinimal + c.settings);
    auto answer = launch.Run({"--bridgebrowser"});
    EXPECT_EQ(answer.exit_status, c.exit_status);
    EXPECT_EQ(answer.out, c.out);
    EXPECT_NE(answer.err.find(c.err), std::string::npos) << answer.err;
    EXPECT_EQ(launch.Log(), "");
  }
}

// The self-check against the emulator over TLS and plain HTTP: each case is a setting that a
// launch would fail on at once, and the check must not pass it.
TEST(LauncherTest, BridgeCheckPassesOnlyWhatALaunchGetsPast) {
  test::TestPki pki;
  test::Emulator tls_platform({"-no-browser", "-base", "/api/v1", "-admin-listen", "127.0.0.1:0", "-tls-cert",
                               pki.Path("server.pem"), "-tls-key", pki.Path("server.key")});
  test::Emulator plain_platform({"-no-browser", "-base", "/api/v1"});
  const std::string tls_port = tls_platform.listen().substr(tls_platform.listen().rfind(':') + 1);
  const std::string https = "https://localhost:" + tls_port;
  const std::string key = std::string("quorbit-apikey: ") + test::Emulator::kApiKey + "\n";
  const std::string project = "quorbit-project: 1b4e28ba-2fa1-11d2-883f-0016d3cca427\n";
  const std::string good = key + project;
  const struct {
    const char* name;
    std::string settings;
    std::string trust;
    int exit_status;
    std::vector<std::string> lines;
  } cases[] = {
      {"accepted over verified TLS",
       good + "quorbit-baseuri: " + https + "/api/v1\nsessionTimeout: 10m\n",
       pki.Path("ca.pem"),
       0,
       {"REST calls to " + https + "/api/v1: direct: a loopback address never uses an environment proxy",
        "TLS connection to localhost:" + tls_port +
            ": verified, certificate /CN=localhost (roots: " + pki.Path("ca.pem"),
        "  API key: accepted (GET " + https + "/api/v1 answered 200 OK)\n", "Result: all checks passed",
        // The defaults shown are the ones a launch applies.
        "  version: (default) 90\n", "  platform: (default) WINDOWS_10_64\n", "  cypressVersion: (default) v12\n",
        "  browserName: (default) CHROME\n", "  tunnelRedial: (default) true\n",
        "  keepaliveInterval: (default) 30s\n"}},
      {"accepted over plain HTTP on loopback",
       good + "quorbit-baseuri: " + plain_platform.url() + "\n",
       pki.Path("ca.pem"),
       0,
       {"  API key: accepted (GET " + plain_platform.url() + " answered 200 OK)\n", "Result: all checks passed"}},
      {"wrong API key",
       "quorbit-apikey: KEY-1\n" + project + "quorbit-baseuri: " + https + "/api/v1\n",
       pki.Path("ca.pem"),
       1,
       {"  PROBLEM: GET " + https + "/api/v1 answered 401 Unauthorized\n",
        "    hint: the platform refused the API key (HTTP 401): check quorbit-apikey or QUORBIT_API_KEY\n",
        "Result: 1 problem(s)"}},
      {"wrong API path",
       good + "quorbit-baseuri: " + https + "/api/v2\n",
       pki.Path("ca.pem"),
       1,
       {"  PROBLEM: GET " + https + "/api/v2 answered 404 Not Found\n",
        "    hint: 404 from the platform: check the path in quorbit-baseuri", "Result: 1 problem(s)"}},
      {"base URI without a scheme, to the TLS port",
       good + "quorbit-baseuri: localhost:" + tls_port + "/api/v1\n",
       pki.Path("ca.pem"),
       1,
       {"  PROBLEM: quorbit-baseuri has no scheme: the launch takes it as http://localhost:" + tls_port +
            "/api/v1, in clear; write https:// before it\n",
        "    hint: the server at localhost:" + tls_port + " speaks TLS: write https:// in quorbit-baseuri\n",
        "Result: 2 problem(s)"}},
      {"base URI without a scheme, to a plain HTTP platform",
       good + "quorbit-baseuri: " + plain_platform.url().substr(std::string("http://").size()) + "\n",
       pki.Path("ca.pem"),
       1,
       {"  PROBLEM: quorbit-baseuri has no scheme", "  API key: accepted", "Result: 1 problem(s)"}},
      {"http:// pointed at the TLS port",
       good + "quorbit-baseuri: http://localhost:" + tls_port + "/api/v1\n",
       pki.Path("ca.pem"),
       1,
       {"  PROBLEM: GET http://localhost:" + tls_port + "/api/v1 answered 400 Bad Request\n",
        "    hint: the server at localhost:" + tls_port + " speaks TLS: write https:// in quorbit-baseuri\n",
        "Result: 1 problem(s)"}},
      {"plain http:// to a host other than loopback",
       good + "quorbit-baseuri: http://0.0.0.0:1/api/v1\n",
       pki.Path("ca.pem"),
       1,
       {"  PROBLEM: quorbit-baseuri is plain http:// to 0.0.0.0: the API key would travel in clear; write "
        "https://\n"}},
      {"unknown authority",
       good + "quorbit-baseuri: " + https + "/api/v1\n",
       pki.Path("other-ca.pem"),
       1,
       {"certificate not trusted: unable to get local issuer certificate",
        "    hint: the certificate is not trusted: install ca-certificates or set SSL_CERT_FILE\n"}},
      {"proxy setting that is down",
       good + "quorbit-baseuri: " + https + "/api/v1\nproxy: corp:hidden-pw@127.0.0.1:1\n",
       pki.Path("ca.pem"),
       1,
       {"REST calls to " + https + "/api/v1: through http://corp:xxxxx@127.0.0.1:1 (the proxy setting)",
        "PROBLEM: connection to localhost:" + tls_port + ": dial tcp 127.0.0.1:1: "}},
      {"the launch's own rules",
       key + "quorbit-project: not-a-uuid\nbrowserName: safari\ncypressVersion: v16\nquorbit-baseuri: " + https +
           "/api/v1\n",
       pki.Path("ca.pem"),
       1,
       {"  PROBLEM: You must specify a proper quorbit project id: quorbit-project is not a UUID\n",
        "  PROBLEM: Unknown browser: browserName is none of chrome, edge and firefox\n",
        "  PROBLEM: Invalid Cypress-Version: v16, should be one of 'v12', 'v13' or 'v14'\n", "  API key: accepted",
        "Result: 3 problem(s)"}},
      {"an old key without a user",
       "quorbit-apikey: 1b4e28ba-2fa1-11d2-883f-0016d3cca427\n" + project + "quorbit-baseuri: " + https + "/api/v1\n",
       pki.Path("ca.pem"),
       1,
       {"  PROBLEM: The apikey you are using requires that you add a quorbit-user (email) to the cypressbridge "
        "config\n"}},
      {"misspelt keys",
       good + "quorbit-baseuri: " + https +
           "/api/v1\nquorbit-baseurl: https://x\nsessionTimeout: 600\nkeepaliveInterval: 30\n",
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
    EXPECT_EQ(check.out.find(test::Emulator::kApiKey), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("KEY-1"), std::string::npos) << check.out;
    EXPECT_EQ(check.out.find("hidden-pw"), std::string::npos) << check.out;
  }
  // The key's check creates nothing on the platform.
  for (const auto* platform : {&tls_platform, &plain_platform}) {
    EXPECT_EQ(platform->Requests("method=POST", 0, 0).size(), 0u);
    EXPECT_EQ(platform->Get("sessions").size(), 0u);
  }
}

// Without a usable settings file the check says where it looked, and what is wrong with the file.
TEST(LauncherTest, BridgeCheckNamesTheSearchAndTheFileFault) {
  const struct {
    const char* name;
    std::map<std::string, std::string> files;  // below the test's folder
    std::string configured;
    std::vector<std::string> lines;  // {home} and {work} stand for the folders
  } cases[] = {
      {"nothing anywhere",
       {},
       "",
       {"  PROBLEM: no settings file\n", "    folders searched, in this order: {home}/.quorbit, {home}, {work}\n",
        "    names tried in each, in this order: quorbit-cypressbridge.conf.json, quorbit-cypressbridge.conf.toml, "
        "quorbit-cypressbridge.conf.yaml, quorbit-cypressbridge.conf.yml, quorbit-cypressbridge.conf.properties, "
        "quorbit-cypressbridge.conf.props, quorbit-cypressbridge.conf.prop, quorbit-cypressbridge.conf.hcl, "
        "quorbit-cypressbridge.conf.dotenv, quorbit-cypressbridge.conf.env, quorbit-cypressbridge.conf.ini, "
        "quorbit-cypressbridge.conf\n",
        "    hint: no settings file: searched {home}/.quorbit, {home}, {work} for quorbit-cypressbridge.conf.json, "}},
      {"saved by an editor with .txt",
       {{"work/quorbit-cypressbridge.conf.txt", kMinimal}},
       "",
       {"    hint: no settings file, but there is {work}/quorbit-cypressbridge.conf.txt: rename it to "
        "{work}/quorbit-cypressbridge.conf\n"}},
      {"named .yaml without .conf",
       {{"home/.quorbit/quorbit-cypressbridge.yaml", kMinimal}},
       "",
       {"    hint: no settings file, but there is {home}/.quorbit/quorbit-cypressbridge.yaml: rename it to "
        "{home}/.quorbit/quorbit-cypressbridge.conf\n"}},
      {"the variable names nothing",
       {},
       "/no/such/settings.yml",
       {"  PROBLEM: Did not find config file. I have looked at '/no/such/settings.yml, as configured by the "
        "environment variable QUORBIT_CYPRESSBRIDGE_CONFIGPATH\n",
        "    hint: QUORBIT_CYPRESSBRIDGE_CONFIGPATH names /no/such/settings.yml, where there is no file"}},
      {"not YAML",
       {{"work/quorbit-cypressbridge.conf", kMinimal + "browserName: [chrome\n"}},
       "",
       {"Settings file: {work}/quorbit-cypressbridge.conf\n",
        "  PROBLEM: Could not read config file: line 4, column 1: ",
        "    hint: the settings file is not a YAML mapping: {work}/quorbit-cypressbridge.conf: line 4, column 1: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch;
    launch.Files(c.files, c.configured);
    auto check = launch.Run({"--bridgecheck"});
    EXPECT_EQ(check.exit_status, 1);
    for (const auto& line : c.lines) {
      EXPECT_NE(check.out.find(launch.Expand(line)), std::string::npos) << launch.Expand(line) << "\n" << check.out;
    }
    EXPECT_NE(check.out.find("Result: 1 problem(s)\n"), std::string::npos) << check.out;
  }
}

// A password typed with an unencoded "@" or "/" in the base URI: the self-check probes the
// platform's host and shows the password nowhere.
TEST(LauncherTest, BridgeCheckReadsABaseUriPasswordAsMeant) {
  test::TestPki pki;
  test::Emulator emulator({"-no-browser", "-admin-listen", "127.0.0.1:0", "-tls-cert", pki.Path("server.pem"),
                           "-tls-key", pki.Path("server.key")});
  const std::string port = emulator.listen().substr(emulator.listen().rfind(':') + 1);
  for (const std::string userinfo : {"user:pa@ss", "user:PW77/x"}) {
    SCOPED_TRACE(userinfo);
    Launch launch;
    launch.Settings(std::string("quorbit-apikey: ") + test::Emulator::kApiKey +
                    "\nquorbit-project: 1b4e28ba-2fa1-11d2-883f-0016d3cca427\nquorbit-baseuri: https://" + userinfo +
                    "@localhost:" + port + "/api/v1\n");
    launch.env["SSL_CERT_FILE"] = pki.Path("ca.pem");
    auto check = launch.Run({"--bridgecheck"});
    EXPECT_EQ(check.exit_status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("REST calls to https://user:xxxxx@localhost:" + port + "/api/v1: direct"),
              std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("TLS connection to localhost:" + port + ": verified"), std::string::npos) << check.out;
    for (const char* secret : {"pa@ss", "ss@", "pa%40ss", "PW77"}) {
      EXPECT_EQ(check.out.find(secret), std::string::npos) << secret << "\n" << check.out;
      EXPECT_EQ(check.err.find(secret), std::string::npos) << secret << "\n" << check.err;
    }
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

// Each fatal line stays as it is; after it comes one hint line with the cause and the next step.
TEST(LauncherTest, FatalsBeforeTheLogFileGoToStandardErrorWithAHint) {
  const struct {
    std::map<std::string, std::string> files;  // below the test's folder; none: no settings file at all
    std::string configured;
    std::string message;
    std::string hint;  // {home} and {work} stand for the folders; empty: no hint line
  } cases[] = {
      {{},
       "",
       "Did not find config file. I have looked at '{home}/quorbit-cypressbridge.conf' and "
       "'{home}/.quorbit/quorbit-cypressbridge.conf'",
       "hint: no settings file: searched {home}/.quorbit, {home}, {work} for quorbit-cypressbridge.conf.json, "
       "quorbit-cypressbridge.conf.toml, quorbit-cypressbridge.conf.yaml, quorbit-cypressbridge.conf.yml, "
       "quorbit-cypressbridge.conf.properties, quorbit-cypressbridge.conf.props, quorbit-cypressbridge.conf.prop, "
       "quorbit-cypressbridge.conf.hcl, quorbit-cypressbridge.conf.dotenv, quorbit-cypressbridge.conf.env, "
       "quorbit-cypressbridge.conf.ini, quorbit-cypressbridge.conf; create one there or set "
       "QUORBIT_CYPRESSBRIDGE_CONFIGPATH\n"},
      {{{"home/quorbit-cypressbridge.conf.txt", kMinimal}},
       "",
       "Did not find config file.",
       "hint: no settings file, but there is {home}/quorbit-cypressbridge.conf.txt: rename it to "
       "{home}/quorbit-cypressbridge.conf\n"},
      {{},
       "/no/such/file",
       "Did not find config file. I have looked at '/no/such/file, as configured by the environment variable "
       "QUORBIT_CYPRESSBRIDGE_CONFIGPATH",
       "hint: QUORBIT_CYPRESSBRIDGE_CONFIGPATH names /no/such/file, where there is no file: correct the variable or "
       "unset it\n"},
      {{{"work/quorbit-cypressbridge.conf", "- a list\n"}},
       "",
       "Could not read config file",
       "hint: the settings file is not a YAML mapping: {work}/quorbit-cypressbridge.conf: the top level is not a "
       "mapping\n"},
      {{{"work/quorbit-cypressbridge.conf", "quorbit-apikey: k\nkey: [unclosed\n"}},
       "",
       "Could not read config file",
       "hint: the settings file is not a YAML mapping: {work}/quorbit-cypressbridge.conf: line 3, column 1: "},
      {{{"work/quorbit-cypressbridge.conf", std::string("bin\0ary\xff junk", 13)}},
       "",
       "Could not read config file",
       "hint: the settings file is not a YAML mapping: {work}/quorbit-cypressbridge.conf: not YAML text\n"},
      {{{"work/quorbit-cypressbridge.conf", "logfile: /proc/no/such/dir/x.log\nquorbit-apikey: k\n"}},
       "",
       "Could not create logfileopen /proc/no/such/dir/x.log: ",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Launch launch;
    launch.Files(c.files, c.configured);
    auto result = launch.Run({"--version"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    const auto fill = [&](const std::string& text) { return launch.Expand(text); };
    const std::string lines = c.hint.empty() ? R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)"
                                             : R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\nhint: .*\n)";
    EXPECT_TRUE(std::regex_match(result.err, std::regex(lines))) << result.err;
    EXPECT_NE(result.err.find(fill(c.message)), std::string::npos) << result.err;
    const size_t line_end = result.err.find('\n');
    EXPECT_EQ(result.err.substr(line_end + 1, fill(c.hint).size()), fill(c.hint)) << result.err;
  }
}

// A launch that the platform refuses ends with the fatal line and the hint for its cause: the
// HTTP status or the TLS failure, as the emulator gives them.
TEST(LauncherTest, PlatformFailuresEndWithAHint) {
  test::TestPki pki;
  test::Emulator platform({"-no-browser", "-base", "/api/v1", "-admin-listen", "127.0.0.1:0", "-tls-cert",
                           pki.Path("server.pem"), "-tls-key", pki.Path("server.key")});
  const std::string https = "https://localhost:" + platform.listen().substr(platform.listen().rfind(':') + 1);
  const std::string project = "quorbit-project: 1b4e28ba-2fa1-11d2-883f-0016d3cca427\n";
  const std::string key = std::string("quorbit-apikey: ") + test::Emulator::kApiKey + "\n";
  const struct {
    const char* name;
    std::string settings;
    std::string trust;
    int create_fault;  // a status the creation answers with; 0: none
    std::string fatal;
    std::string hint;
  } cases[] = {
      {"refused key", "quorbit-apikey: KEY-1\n" + project + "quorbit-baseuri: " + https + "/api/v1\n",
       pki.Path("ca.pem"), 0, "Unable to create Cypress session at quorbit2: invalid or missing Quorbit.api-Token",
       "hint: the platform refused the API key (HTTP 401): check quorbit-apikey or QUORBIT_API_KEY\n"},
      {"forbidden", key + project + "quorbit-baseuri: " + https + "/api/v1\n", pki.Path("ca.pem"), 403,
       "Unable to create Cypress session at quorbit2: ",
       "hint: the platform refused the API key (HTTP 403): check quorbit-apikey or QUORBIT_API_KEY\n"},
      {"wrong path", key + project + "quorbit-baseuri: " + https + "/api/v2\n", pki.Path("ca.pem"), 0,
       "Unable to create Cypress session at quorbit2: 404 page not found",
       "hint: 404 from the platform: check the path in quorbit-baseuri"},
      {"platform down", key + project + "quorbit-baseuri: " + https + "/api/v1\n", pki.Path("ca.pem"), 503,
       "Unable to create Cypress session at quorbit2: ", "hint: the platform failed (HTTP 503): try again later\n"},
      {"untrusted certificate", key + project + "quorbit-baseuri: " + https + "/api/v1\n", pki.Path("other-ca.pem"), 0,
       "Unable to create Cypress session at quorbit: ",
       "hint: the certificate is not trusted: install ca-certificates or set SSL_CERT_FILE\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.Delete("faults");
    if (c.create_fault != 0) {
      platform.Post("faults", {{"endpoint", "create"}, {"status", c.create_fault}, {"body", "no"}, {"times", 1}});
    }
    Launch launch;
    launch.Settings(c.settings);
    launch.env["SSL_CERT_FILE"] = c.trust;
    auto result = launch.Run({"about:blank", "--remote-debugging-port=41235", "--proxy-server=http://localhost:41236"});
    EXPECT_EQ(result.exit_status, 1);
    const size_t line_end = result.err.find('\n');
    ASSERT_NE(line_end, std::string::npos) << result.err;
    EXPECT_NE(
        result.err.substr(0, line_end).find("quorbit cypressbridge has crashed: client: cypresslogic: " + c.fatal),
        std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.substr(line_end + 1, c.hint.size()), c.hint) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    // The fatal line ends the log; the hint is for the console.
    EXPECT_EQ(launch.Log().find("hint:"), std::string::npos);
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
