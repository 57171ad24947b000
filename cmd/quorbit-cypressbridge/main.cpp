// Start-up: help and version answers, the settings file, the log file, the launch checks and the
// hand-over to the session assembly.
#include <string>
#include <vector>

#include "bridge.h"
#include "common/ascii.h"
#include "common/texts.h"
#include "common/version.h"
#include "launcher/bridge_check.h"
#include "launcher/launch_checks.h"
#include "launcher/setting_defaults.h"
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

std::string LocateSettingsFile(const std::string& home, ProcessLog& log) {
  const std::string configured = EnvironmentValue("QUORBIT_CYPRESSBRIDGE_CONFIGPATH");
  if (!configured.empty()) {
    if (!PathExists(configured)) {
      log.Fatalf(texts::kConfigNotFoundAtConfiguredPath, configured);
    }
    return configured;
  }
  const auto found = FindSettingsFile(SettingsSearchDirectories(home, WorkingDirectory()));
  if (!found) {
    log.Fatalf(texts::kConfigNotFound, home, kSettingsFileName, home, kSettingsFileName);
  }
  return *found;
}

int Main(const std::vector<std::string>& args) {
  ProcessLog& log = ProcessLog::Get();

  const bool help = args.size() == 1 && (args[0] == "--help" || args[0] == "-h");
  if (args.empty() || help) {
    WriteStdout(Sprintf(texts::kStandaloneHelp, kDocumentationUrl));
    if (help)
      WriteStdout("You can use --bridgecheck to check the settings, the proxy and the connection to the platform.\n\n");
    WriteStdout(Sprintf(texts::kHelpVersion, kBuildVersion));
    Exit(0);
  }
  if (args[0] == "--bridgeversion") {
    WriteStdout(Sprintf(texts::kVersionLine, kBuildVersion));
    Exit(0);
  }

  const std::string home = HomeDirectory();
  const std::string settings_path = LocateSettingsFile(home, log);
  auto content = ReadWholeFile(settings_path, kSettingsFileLimit);
  if (!content) log.Fatalf(texts::kCannotReadConfig);
  auto parsed = Settings::Parse(content.value());
  if (!parsed) log.Fatalf(texts::kCannotReadConfig);
  const Settings& settings = parsed.value();

  std::string log_path = settings.Text("logfile");
  if (log_path.empty()) {
    if (home.empty()) log.Fatalf(texts::kNoHomeDirectory);
    log_path = home + "/quorbit_cypressbridge.log";
  }
  std::string apikey = settings.Text("quorbit-apikey");
  if (apikey.empty()) apikey = EnvironmentValue("QUORBIT_API_KEY");
  std::string base_uri = settings.Text("quorbit-baseuri");
  if (base_uri.empty()) base_uri = kDefaultBaseUri;
  if (args.size() == 1 && args[0] == "--bridgecheck") {
    Exit(RunBridgeCheck(settings, {settings_path, log_path, base_uri, apikey}));
  }
  EnsureParentDirectory(log_path);
  auto log_fd = OpenForAppend(log_path);
  if (!log_fd) log.Fatalf(texts::kCannotCreateLogFile, log_fd.error());
  auto log_file = std::make_shared<FdSink>(std::move(log_fd).value());
  log.SetOutput(log_file);
  log.Printf(texts::kUsingConfigFile, settings_path);

  if (apikey.empty()) {
    log.Fatalf(texts::kNoApikey);
  }
  const std::string user = settings.Text("quorbit-user");
  if (user.empty() && IsOldApiKey(apikey)) {
    log.Fatalf(texts::kUserRequired);
  }
  const std::string project = settings.Text("quorbit-project");
  if (project.empty()) log.Fatalf(texts::kNoProject);

  const std::string proxy = settings.Text("proxy");
  std::string browser_name = AsciiUpper(settings.Text("browserName"));
  if (browser_name.empty()) browser_name = AsciiUpper(setting_defaults::kBrowserName);
  std::string version = settings.Text("version");
  if (version.empty()) version = setting_defaults::kVersion;
  std::string cypress_version_text = settings.Text("cypressVersion");
  if (cypress_version_text.empty()) cypress_version_text = setting_defaults::kCypressVersion;
  auto cypress_version = ParseCypressVersion(cypress_version_text);
  if (!cypress_version) {
    WriteStdout(Sprintf(texts::kInvalidCypressVersionLine, cypress_version.error()));
    log.Printf(texts::kClosingLogFile);
    Exit(0);
  }

  const bool verbose = settings.Boolean("verbose");
  Duration session_timeout = settings.DurationOf("sessionTimeout");
  if (session_timeout == Duration(0)) session_timeout = setting_defaults::kSessionTimeout;
  std::string platform = settings.Text("platform");
  if (platform.empty()) platform = setting_defaults::kPlatform;
  const std::string args_string = JoinArguments(args);
  log.Printf(texts::kStartParsingArgs, args_string);

  const bool probe = args_string == "--version";
  const std::string kind = AsciiLower(browser_name);
  if (kind == "chrome") {
    if (probe) {
      WriteStdout(Sprintf(texts::kChromeProbeAnswer, version));
      Exit(0);
    }
  } else if (kind == "edge") {
    if (probe) {
      WriteStdout(Sprintf(texts::kEdgeProbeAnswer, version));
      Exit(0);
    }
  } else if (kind == "firefox") {
    log.Printf(texts::kFirefoxChosen);
    if (probe) {
      if (cypress_version.value() == "v12") {
        WriteStdout(Sprintf(texts::kFirefoxProbeAnswerV12, version));
      } else {
        log.Printf(texts::kFirefoxVersion, version);
        WriteStdout(Sprintf(texts::kFirefoxProbeAnswer, version));
      }
      Exit(0);
    }
    log.Printf(texts::kFirefoxParsed);
  } else {
    log.Fatalf(texts::kUnknownBrowser);
  }

  log.Printf(texts::kRequestingSession, user, project, browser_name, platform, version);

  BridgeSettings bridge{
      .server_base = base_uri,
      .user = user,
      .apikey = apikey,
      .project_id = project,
      .browser = BrowserCapabilities{browser_name, version, platform},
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
  const Result<> ended = cypressbridge(bridge);
  if (!ended.ok()) Crashed(ended.error());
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
