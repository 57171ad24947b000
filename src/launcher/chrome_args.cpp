// Chrome and Edge: the ports come from the command line alone.
#include <limits>
#include <string_view>

#include "common/texts.h"
#include "launcher/arg_patterns.h"
#include "launcher/browser_args.h"

namespace qb {
namespace {

constexpr std::string_view kProxyArgument = "--proxy-server=http://localhost:";

// The first dot-separated piece of a version as a signed decimal; anything else counts as 0 and
// a number out of range as the nearest bound.
int64_t MajorVersionOf(std::string_view browser_version) {
  std::string_view piece = browser_version.substr(0, browser_version.find('.'));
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

Result<BrowserArgsResult> TranslateChromeArgs(const std::string& args, int64_t new_proxy_port,
                                              const std::string& browser_version) {
  const RE2 debugging_pattern = CompileArgPattern("--remote-debugging-port=(\\d+)");
  const auto debugging = FindPattern(args, debugging_pattern);
  if (!debugging) return Error(texts::kNoDebuggingPortArgument);

  const RE2 proxy_pattern = CompileArgPattern("--proxy-server=http://localhost:(\\d+)");
  const auto proxy = FindPattern(args, proxy_pattern);
  if (!proxy) return Error(texts::kNoProxyServerArgument);

  BrowserArgsResult result;
  result.debugging_port = std::string((*debugging)[1]);
  result.proxy_port = std::string((*proxy)[1]);
  result.new_args =
      ReplaceEveryMatch(args, proxy_pattern, std::string(kProxyArgument) + std::to_string(new_proxy_port));

  // The local profile and cache directories mean nothing on the remote machine.
  const RE2 profile_pattern = CompileArgPattern("--user-data-dir=(.+)\\s--disk-cache-dir=(.+)");
  result.new_args = ReplaceEveryMatch(result.new_args, profile_pattern, "");

  // From 110 on the headless mode is the platform's to choose; "--headless=new" leaves "=new".
  if (MajorVersionOf(browser_version) > 109) {
    result.new_args = ReplaceEveryText(result.new_args, "--headless", "");
  }
  result.foxdriver_port = "-1";
  result.marionette_port = "-1";
  return result;
}

}  // namespace qb
