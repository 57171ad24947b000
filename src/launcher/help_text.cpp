#include "launcher/help_text.h"

#include "common/go_format.h"
#include "launcher/launch_settings.h"
#include "launcher/settings.h"
#include "log/outside_text.h"
#include "os/system.h"

namespace qb {
namespace {

constexpr char kUsage[] =
    "quorbit-cypressbridge %s runs Cypress tests in a browser on the quorbit platform.\n"
    "\n"
    "Usage:\n"
    "  Cypress starts the bridge as it starts a browser: add the bridge to the browsers of\n"
    "  cypress.config.js (path: this program) and run cypress run --browser quorbit-chrome.\n"
    "  Cypress first runs it with --version, then with the browser's command line.\n"
    "  Instructions: %s\n"
    "\n"
    "  quorbit-cypressbridge --bridgecheck     check the settings, the connection and the API key\n"
    "                                          without starting a session\n"
    "  quorbit-cypressbridge --bridgeversion   print the bridge's version (also -v)\n"
    "  quorbit-cypressbridge --bridgebrowser   print the remote browser the settings ask for, as JSON\n"
    "  quorbit-cypressbridge --help            print this text (also -h, help)\n"
    "\n";

constexpr char kTail[] =
    "\n"
    "Environment:\n"
    "  QUORBIT_CYPRESSBRIDGE_CONFIGPATH   path of the settings file, instead of the search\n"
    "  QUORBIT_API_KEY                    the API key, when the settings file has no quorbit-apikey\n"
    "  HTTPS_PROXY, HTTP_PROXY, ALL_PROXY, NO_PROXY\n"
    "                                     the proxy of every connection when the proxy setting is empty\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR        trusted roots to verify the platform with\n"
    "\n"
    "Log: the file the logfile setting names. Until it is open, and for every fatal line, the\n"
    "bridge writes to standard error; a fatal line is followed by a hint line there.\n"
    "\n"
    "Exit status:\n"
    "  0  a version answer or this help; a session that Cypress or an interrupt ended;\n"
    "     --bridgecheck found no problem; also an invalid cypressVersion (an \"Error:\" line)\n"
    "  1  the bridge could not start (the reason is the last line of the log, and on standard\n"
    "     error the line before the hint), or --bridgecheck found a problem\n";

}  // namespace

std::string HelpText(std::string_view build_version, std::string_view documentation_url, const std::string& configured,
                     const std::string& home, const std::string& working_dir) {
  std::string text = Sprintf(kUsage, build_version, documentation_url);
  text += "Settings file (YAML, keys without regard to case):\n";
  if (!configured.empty()) {
    text += "  " + EscapeControls(NativePath(configured)) + " (from QUORBIT_CYPRESSBRIDGE_CONFIGPATH)\n";
  } else {
    const SettingsSearch search = DescribeSettingsSearch(home, working_dir);
    text += "  the first of these names:\n";
    std::string line = "   ";
    for (const auto& name : search.names) {
      if (line.size() + 1 + name.size() > 100) text += line + "\n", line = "   ";
      line += " " + name;
    }
    text += line + "\n  in these folders, in this order:\n";
    for (const auto& dir : search.directories) text += "    " + EscapeControls(dir) + "\n";
  }
  text += "\nSettings, with what applies when a key is missing:\n";
  const LaunchSurroundings defaults{home, [](const std::string&) { return std::string(); }};
  for (const auto& setting : ShowLaunchSettings(ReadLaunchSettings(Settings(), defaults))) {
    std::string value = setting.text.starts_with("(default) ") ? setting.text.substr(10) : setting.text;
    if (setting.key == "quorbit-apikey") value = "required (or QUORBIT_API_KEY)";
    if (setting.key == "quorbit-project") value = "required, a UUID";
    if (value.empty()) value = "(none)";
    text += Sprintf("  %s: %s\n", setting.key, value);
  }
  return text + kTail;
}

}  // namespace qb
