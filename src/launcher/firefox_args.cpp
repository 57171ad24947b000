// Firefox: the debugging port is on the command line, the other ports are in the profile's
// user.js, which travels to the remote browser base64-encoded at the end of the command line.
#include <optional>
#include <string_view>

#include "common/base64.h"
#include "common/texts.h"
#include "launcher/arg_patterns.h"
#include "launcher/browser_args.h"
#include "os/system.h"

namespace qb {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view TrimWhiteSpace(std::string_view text) {
  const size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

// Group 1 of `pattern` in user.js: the value between the comma's white space and the last ");"
// of the preference's line.
std::optional<std::string> PreferenceValue(std::string_view content, std::string_view pattern) {
  const RE2 re = CompileArgPattern(pattern);
  const auto found = FindPattern(content, re);
  if (!found) return std::nullopt;
  return std::string((*found)[1]);
}

}  // namespace

Result<BrowserArgsResult> TranslateFirefoxArgs(const std::string& args, int64_t new_proxy_port,
                                               const CypressVersion& cypress_version) {
  const std::string one(kOneCharPattern);
  const bool with_foxdriver = cypress_version == "v12" || cypress_version == "v13";

  // Cypress 12 writes "--remote-debugging-port=P"; geckodriver (Cypress 13.15.1 on) writes it
  // with a space.
  const RE2 debugging_pattern = CompileArgPattern(
      cypress_version == "v12" ? "--remote-debugging-port=(\\d+)" : "--remote-debugging-port" + one + "(\\d+)");
  const auto debugging = FindPattern(args, debugging_pattern);
  if (!debugging) return Error(texts::kNoDebuggingPortArgument);

  const RE2 profile_pattern = CompileArgPattern("-profile(.*)");
  const auto profile = FindPattern(args, profile_pattern);
  if (!profile) return Error(texts::kNoProfileArgument);
  // The profile directory is local; its content goes along in the block instead.
  std::string new_args = ReplaceEveryMatch(args, profile_pattern, "");

  const std::string profile_path(TrimWhiteSpace((*profile)[1]));
  // Cypress writes a few KiB; the limit only keeps a device or a runaway file out.
  constexpr size_t kUserJsLimit = 16 << 20;
  auto content = ReadWholeFile(profile_path + "/user.js", kUserJsLimit);
  if (!content) {
    return Error(texts::kInvalidProfilePath + content.error().text() + "'");
  }

  BrowserArgsResult result;
  // An empty port text would turn the replacement below into a rewrite of the whole profile.
  auto proxy_port = PreferenceValue(*content, "http_port\"\\,\\s(.*)\\);");
  if (!proxy_port || proxy_port->empty()) {
    return Error(texts::kNoHttpProxyPort);
  }
  result.proxy_port = std::move(*proxy_port);

  if (with_foxdriver) {
    auto foxdriver_port =
        PreferenceValue(*content, "devtools" + one + "debugger" + one + "remote-port\"\\,\\s(.*)\\);");
    if (!foxdriver_port) return Error(texts::kNoFoxdriverPort);
    result.foxdriver_port = std::move(*foxdriver_port);
  } else {
    result.foxdriver_port = "-1";
  }

  auto marionette_port = PreferenceValue(*content, "marionette" + one + "port\"\\,\\s(.*)\\);");
  if (!marionette_port) return Error(texts::kNoMarionettePort);
  result.marionette_port = std::move(*marionette_port);

  new_args = ReplaceEveryText(new_args, "-headless", "");

  // Download and cache locations name directories of this machine.
  const RE2 local_paths_pattern = CompileArgPattern("\\nuser_pref\\(\"browser" + one +
                                                    "helperApps.*\\);"
                                                    "|\\nuser_pref\\(\"browser" +
                                                    one +
                                                    "download.*\\);"
                                                    "|\\nuser_pref\\(\"browser" +
                                                    one + "cache" + one + "disk.*\\);");
  std::string profile_content = ReplaceEveryMatch(*content, local_paths_pattern, "");
  profile_content = ReplaceEveryText(profile_content, result.proxy_port, std::to_string(new_proxy_port));

  result.new_args = std::move(new_args) + " --tempArgBEGIN:" + Base64(profile_content) + "END:" + cypress_version;
  result.debugging_port = std::string((*debugging)[1]);
  return result;
}

}  // namespace qb
