// Start-up: help and version answers, the settings file, the log file, the launch checks and the
// hand-over to the session assembly.
#include <string>
#include <vector>

#include "bridge.h"
#include "common/version.h"
#include "launcher/bridge_check.h"
#include "launcher/launch_checks.h"
#include "launcher/settings.h"
#include "log/console.h"
#include "log/process_log.h"
#include "log/writer.h"
#include "os/output.h"
#include "os/system.h"

namespace qb {
namespace {

constexpr std::string_view kDocumentationUrl = "https://docs.quorbit.cloud/cypress-testing";
constexpr std::string_view kDefaultBaseUri = "https://api.quorbit.cloud/api/v1";
// Far above any real settings file; a bigger one, or a device or FIFO, is refused.
constexpr size_t kSettingsFileLimit = 1 << 20;

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += args[i];
  }
  return joined;
}

[[noreturn]] void Exit(int status) { ProcessLog::Exit(status); }

std::string ToUpper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string LocateSettingsFile(const std::string& home, ProcessLog& log) {
  const std::string configured = EnvironmentValue("QUORBIT_CYPRESSBRIDGE_CONFIGPATH");
  if (!configured.empty()) {
    if (!PathExists(configured)) {
      log.Fatalf(
          "Did not find config file. I have looked at '%s, as configured by the environment variable "
          "QUORBIT_CYPRESSBRIDGE_CONFIGPATH",
          configured);
    }
    return configured;
  }
  const auto found = FindSettingsFile(SettingsSearchDirectories(home, WorkingDirectory()));
  if (!found) {
    log.Fatalf("Did not find config file. I have looked at '%s/%s' and '%s/.quorbit/%s'", home, kSettingsFileName, home,
               kSettingsFileName);
  }
  return *found;
}

int Main(const std::vector<std::string>& args) {
  ProcessLog& log = ProcessLog::Get();

  const bool help = args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
  if (args.empty() || help) {
    WriteStdout(
        Sprintf("Starting the Cypress bridge as a a standalone application does not work. Please see %s"
                " for instructions on how to use the Cypress bridge.\nYou can use --bridgeversion to "
                "print out version information.\n\n",
                kDocumentationUrl));
    if (help)
      WriteStdout("You can use --bridgecheck to check the settings, the proxy and the connection to the platform.\n\n");
    WriteStdout(Sprintf("Version: %s\n\n", kBuildVersion));
    Exit(0);
  }
  if (args[0] == "--bridgeversion") {
    WriteStdout(Sprintf("quorbit-cypressbridge %s\n", kBuildVersion));
    Exit(0);
  }

  const std::string home = HomeDirectory();
  const std::string settings_path = LocateSettingsFile(home, log);
  auto content = ReadWholeFile(settings_path, kSettingsFileLimit);
  if (!content) log.Fatalf("Could not read config file");
  auto parsed = Settings::Parse(content.value());
  if (!parsed) log.Fatalf("Could not read config file");
  const Settings& settings = parsed.value();

  std::string log_path = settings.Text("logfile");
  if (log_path.empty()) {
    if (home.empty()) log.Fatalf("Could not get user home directory");
    log_path = home + "/quorbit_cypressbridge.log";
  }
  if (args.size() == 1 && args[0] == "--bridgecheck") {
    std::string base_uri = settings.Text("quorbit-baseuri");
    std::string apikey = settings.Text("quorbit-apikey");
    if (apikey.empty()) apikey = EnvironmentValue("QUORBIT_API_KEY");
    Exit(RunBridgeCheck(settings,
                        {settings_path, log_path, base_uri.empty() ? std::string(kDefaultBaseUri) : base_uri, apikey}));
  }
  EnsureParentDirectory(log_path);
  auto log_fd = OpenForAppend(log_path);
  if (!log_fd) log.Fatalf("Could not create logfile%s", log_fd.error());
  auto log_file = std::make_shared<FdSink>(std::move(log_fd).value());
  log.SetOutput(log_file);
  log.Printf("Using config file %s\n", settings_path);

  std::string apikey = settings.Text("quorbit-apikey");
  if (apikey.empty()) apikey = EnvironmentValue("QUORBIT_API_KEY");
  if (apikey.empty()) {
    log.Fatalf(
        "Config file does not contain a 'quorbit-apikey' entry and QUORBIT_API_KEY environment variable is not "
        "set");
  }
  const std::string user = settings.Text("quorbit-user");
  if (user.empty() && IsOldApiKey(apikey)) {
    log.Fatalf("The apikey you are using requires that you add a quorbit-user (email) to the cypressbridge config");
  }
  const std::string project = settings.Text("quorbit-project");
  if (project.empty()) log.Fatalf("Config file does not contain a 'quorbit-project' entry");

  std::string base_uri = settings.Text("quorbit-baseuri");
  if (base_uri.empty()) base_uri = kDefaultBaseUri;
  const std::string proxy = settings.Text("proxy");
  const std::string browser_name = ToUpper(settings.Text("browserName"));
  std::string version = settings.Text("version");
  if (version.empty()) version = "90";
  std::string cypress_version_text = settings.Text("cypressVersion");
  if (cypress_version_text.empty()) cypress_version_text = "v12";
  auto cypress_version = ParseCypressVersion(cypress_version_text);
  if (!cypress_version) {
    WriteStdout(Sprintf("Error: %s\n", cypress_version.error()));
    log.Printf("Closing log file");
    Exit(0);
  }

  const bool verbose = settings.Boolean("verbose");
  Duration session_timeout = settings.DurationOf("sessionTimeout");
  if (session_timeout == Duration(0)) session_timeout = std::chrono::minutes(6);
  std::string platform = settings.Text("platform");
  if (platform.empty()) platform = "WINDOWS_10_64";
  const std::string args_string = JoinArguments(args);
  log.Printf("Start parsing args %s", args_string);

  const bool probe = args_string == "--version";
  const std::string kind = browser_name.empty() ? "chrome" : ToLower(browser_name);
  if (kind == "chrome") {
    if (probe) {
      WriteStdout(Sprintf("Google Chrome %s.0.0\n", version));
      Exit(0);
    }
  } else if (kind == "edge") {
    if (probe) {
      WriteStdout(Sprintf("Google Chrome %s.0.0.0\n", version));
      Exit(0);
    }
  } else if (kind == "firefox") {
    log.Printf("Firefox");
    if (probe) {
      if (cypress_version.value() == "v12") {
        WriteStdout(Sprintf("Mozilla Firefox %s.0.0.0\n", version));
      } else {
        log.Printf("Mozilla Firefox %s", version);
        WriteStdout(Sprintf("Mozilla Firefox %s.0\n", version));
      }
      Exit(0);
    }
    log.Printf("firefox parsed");
  } else {
    log.Fatalf("Unknown browser");
  }

  const std::string browser_type = browser_name.empty() ? "CHROME" : browser_name;
  log.Printf(
      "Requesting Cypress session for user [%s] in project [%s] with [browser: %s], [platform: %s], [version: "
      "%s]\n",
      user, project, browser_type, platform, version);

  BridgeSettings bridge{
      .server_base = base_uri,
      .user = user,
      .apikey = apikey,
      .project_id = project,
      .browser = BrowserCapabilities{browser_type, version, platform},
      .browser_args = args_string,
      .logwriter = log_file,
      .verbose = verbose,
      .session_timeout = session_timeout,
      .upstreamproxy = proxy,
      .cypress_version = cypress_version.value(),
  };
  // Console lines from here on never hold up the bridge; the last ones get out before the end.
  Console console(Console::Options{.out_fd = kStdoutFd, .err_fd = kStderrFd});
  log.SetConsole(&console);
  const Status ended = cypressbridge(bridge);
  if (ended) Crashed(*ended);
  // The signal's termination has closed the session; the process ends with status 0.
  console.Stop(std::chrono::seconds(2));
  log.SetConsole(nullptr);
  return 0;
}

}  // namespace
}  // namespace qb

int main(int argc, char** argv) {
  qb::PrepareProcess();
  std::vector<std::string> args(argv + 1, argv + argc);
  return qb::Main(args);
}
