// Chrome and Edge: the ports come from the command line alone.
#include <limits>
#include <string_view>

#include "launcher/arg_patterns.h"
#include "launcher/browser_args.h"

namespace qb {
namespace {

constexpr std::string_view kProxyArgument = "--proxy-server=http://localhost:";

// The first dot-separated piece of a version as a signed decimal; anything else counts as 0 and
// a number out of range as the nearest bound.
int64_t majorVersionOf(std::string_view browserVersion) {
  std::string_view piece = browserVersion.substr(0, browserVersion.find('.'));
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return 0;
  }
  // Accumulate towards the sign so that the lowest value fits.
  int64_t value = 0;
  for (const char c : piece) {
    const int digit = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
        return std::numeric_limits<int64_t>::min();
      }
      value = value * 10 - digit;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
        return std::numeric_limits<int64_t>::max();
      }
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

Result<BrowserArgsResult> processChromeBrowserArgs(const std::string& args, int64_t newProxyPort,
                                                   const std::string& browserVersion) {
  const RE2 debuggingPattern = CompileArgPattern("--remote-debugging-port=(\\d+)");
  const auto debugging = FindPattern(args, debuggingPattern);
  if (!debugging) return Error("browserArgs does not contain a '--remote-debugging-port' argument");

  const RE2 proxyPattern = CompileArgPattern("--proxy-server=http://localhost:(\\d+)");
  const auto proxy = FindPattern(args, proxyPattern);
  if (!proxy) return Error("browserArgs does not contain a '--proxy-server' argument");

  BrowserArgsResult result;
  result.debuggingPort = std::string((*debugging)[1]);
  result.proxyPort = std::string((*proxy)[1]);
  result.newArgs = ReplaceEveryMatch(args, proxyPattern, std::string(kProxyArgument) + std::to_string(newProxyPort));

  // The local profile and cache directories mean nothing on the remote machine.
  const RE2 profilePattern = CompileArgPattern("--user-data-dir=(.+)\\s--disk-cache-dir=(.+)");
  result.newArgs = ReplaceEveryMatch(result.newArgs, profilePattern, "");

  // From 110 on the headless mode is the platform's to choose; "--headless=new" leaves "=new".
  if (majorVersionOf(browserVersion) > 109) {
    result.newArgs = ReplaceEveryText(result.newArgs, "--headless", "");
  }
  result.foxdriverPort = "-1";
  result.marionettePort = "-1";
  return result;
}

}  // namespace qb
