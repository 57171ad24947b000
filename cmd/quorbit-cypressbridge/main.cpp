// Start-up: help and version answers, the settings file, the log file, the launch checks and the
// hand-over to the session assembly.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge.h"
#include "common/join.h"
#include "common/texts.h"
#include "common/version.h"
#include "launcher/bridge_check.h"
#include "launcher/failure_hints.h"
#include "launcher/help_text.h"
#include "launcher/launch_checks.h"
#include "launcher/launch_settings.h"
#include "launcher/settings.h"
#include "log/console.h"
#include "log/outside_text.h"
#include "log/process_log.h"
#include "log/writer.h"
#include "os/output.h"
#include "os/system.h"

namespace qb {
namespace {

constexpr std::string_view kDocumentationUrl = "https://docs.quorbit.cloud/cypress-testing";

[[noreturn]] void Exit(int status) { ProcessLog::Exit(status); }

int Main(const std::vector<std::string>& args) {
  ProcessLog& log = ProcessLog::Get();

  const std::string home = HomeDirectory();
  const std::string configured = EnvironmentValue("QUORBIT_CYPRESSBRIDGE_CONFIGPATH");
  if (args.empty()) {
    WriteStdout(Sprintf(texts::kStandaloneHelp, kDocumentationUrl));
    WriteStdout(Sprintf(texts::kHelpVersion, kBuildVersion));
    Exit(0);
  }
  const bool alone = args.size() == 1;
  if (alone && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    WriteStdout(HelpText(kBuildVersion, kDocumentationUrl, configured, home, WorkingDirectory()));
    Exit(0);
  }
  if (args[0] == "--bridgeversion" || (alone && args[0] == "-v")) {
    WriteStdout(Sprintf(texts::kVersionLine, kBuildVersion));
    Exit(0);
  }
  const LaunchSurroundings surroundings{home, [](const std::string& name) { return EnvironmentValue(name.c_str()); }};
  if (alone && args[0] == "--bridgecheck") {
    Exit(RunBridgeCheck({configured, WorkingDirectory(), surroundings}));
  }

  const auto settings_path = LocateSettingsFile(configured, home, WorkingDirectory());
  if (!settings_path) {
    log.FatalWithHint(settings_path.error().text(), SettingsFileMissingHint(configured, home, WorkingDirectory()));
  }
  const auto file = ReadSettingsFile(settings_path.value());
  if (!file) {
    log.FatalWithHint(
        texts::kCannotReadConfig,
        HintText(FailureCause::kSettingsNotYaml, NativePath(settings_path.value()) + ": " + file.error().text()));
  }
  const LaunchSettings settings = ReadLaunchSettings(file.value(), surroundings);
  if (alone && args[0] == "--bridgebrowser") {
    // For the npm helper: the remote browser that the settings ask for, as one JSON line.
    const auto kind = ParseBrowserName(settings.browser_name.value);
    if (!kind) log.Fatalf(texts::kUnknownBrowser);
    const nlohmann::json answer = {{"family", *kind == BrowserKind::kFirefox ? "firefox" : "chromium"},
                                   {"browserName", settings.browser_name.value},
                                   {"version", settings.version.value}};
    WriteStdout(answer.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n");
    Exit(0);
  }

  const std::string& log_path = settings.logfile.value;
  if (log_path.empty()) log.Fatalf(texts::kNoHomeDirectory);  // the default lies in the home directory
  EnsureParentDirectory(log_path);
  auto log_fd = OpenForAppend(log_path);
  // The error names the path, which comes from the settings file.
  if (!log_fd) log.Fatalf(texts::kCannotCreateLogFile, EscapeControls(log_fd.error().text()));
  auto log_file = std::make_shared<FdSink>(std::move(log_fd).value());
  log.SetOutput(log_file);
  log.Printf(texts::kUsingConfigFile, settings_path.value());

  const std::string& apikey = settings.apikey.value;
  if (apikey.empty()) {
    log.Fatalf(texts::kNoApikey);
  }
  const std::string& user = settings.user.value;
  if (user.empty() && IsOldApiKey(apikey)) {
    log.Fatalf(texts::kUserRequired);
  }
  const std::string& project = settings.project.value;
  if (project.empty()) log.Fatalf(texts::kNoProject);

  const std::string& browser_name = settings.browser_name.value;
  const std::string& version = settings.version.value;
  // Values from the settings file reach the log and standard output escaped, so that none can
  // end a line early or forge another.
  const std::string shown_version = EscapeControls(version);
  auto cypress_version = ParseCypressVersion(settings.cypress_version.value);
  if (!cypress_version) {
    WriteStdout(Sprintf(texts::kInvalidCypressVersionLine, EscapeControls(cypress_version.error().text())));
    log.Printf(texts::kClosingLogFile);
    Exit(0);
  }

  const std::string args_string = Join(args, " ");
  log.Printf(texts::kStartParsingArgs, args_string);

  const bool probe = args_string == "--version";
  const auto kind = ParseBrowserName(browser_name);
  if (!kind) log.Fatalf(texts::kUnknownBrowser);
  switch (*kind) {
    case BrowserKind::kChrome:
      if (probe) {
        WriteStdout(Sprintf(texts::kChromeProbeAnswer, shown_version));
        Exit(0);
      }
      break;
    case BrowserKind::kEdge:
      if (probe) {
        WriteStdout(Sprintf(texts::kEdgeProbeAnswer, shown_version));
        Exit(0);
      }
      break;
    case BrowserKind::kFirefox:
      log.Printf(texts::kFirefoxChosen);
      if (probe) {
        if (cypress_version.value() == "v12") {
          WriteStdout(Sprintf(texts::kFirefoxProbeAnswerV12, shown_version));
        } else {
          log.Printf(texts::kFirefoxVersion, shown_version);
          WriteStdout(Sprintf(texts::kFirefoxProbeAnswer, shown_version));
        }
        Exit(0);
      }
      log.Printf(texts::kFirefoxParsed);
      break;
  }

  const std::string& platform = settings.platform.value;
  log.Printf(texts::kRequestingSession, EscapeControls(user), EscapeControls(project), EscapeControls(browser_name),
             EscapeControls(platform), shown_version);

  BridgeSettings bridge{
      .server_base = settings.base_uri.value,
      .user = user,
      .apikey = apikey,
      .project_id = project,
      .browser = BrowserCapabilities{browser_name, version, platform},
      .browser_args = args_string,
      .logwriter = log_file,
      .verbose = settings.verbose.value,
      .session_timeout = settings.session_timeout.value,
      .upstreamproxy = settings.proxy.value,
      .cypress_version = cypress_version.value(),
      .tunnel_redial = settings.tunnel_redial.value,
      .keepalive_interval = settings.keepalive_interval.value,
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
