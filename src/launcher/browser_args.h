// Takes the ports Cypress chose out of the browser command line (and the Firefox profile) and
// rewrites both for the browser that runs on the platform. Pure: no logging, no state.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "launcher/launch_checks.h"
#include "platform/config.h"

namespace qb {

// Ports are the texts as matched; the launch converts them to numbers.
struct BrowserArgsResult {
  std::string new_args;         // command line for the remote browser
  std::string debugging_port;   // remote-debugging port Cypress connects to
  std::string proxy_port;       // Cypress's own proxy port
  std::string foxdriver_port;   // "-1" when there is none
  std::string marionette_port;  // "-1" when there is none
};

// Dispatches on the exact BrowserType: "CHROME" and "EDGE" to the Chrome rules, "FIREFOX" to the
// Firefox rules; any other type fails as a command line without a remote-debugging port would.
Result<BrowserArgsResult> TranslateBrowserArgs(const std::string& args, int64_t new_proxy_port,
                                               const BrowserCapabilities& browser,
                                               const CypressVersion& cypress_version);

// Rewrites the proxy argument to `new_proxy_port`, drops the local profile and cache directories,
// and drops "--headless" for browser major versions of 110 and later.
Result<BrowserArgsResult> TranslateChromeArgs(const std::string& args, int64_t new_proxy_port,
                                              const std::string& browser_version);

// Reads the profile's user.js named by "-profile", takes the ports from it and attaches it,
// rewritten for `new_proxy_port`, to the command line as a base64 block.
Result<BrowserArgsResult> TranslateFirefoxArgs(const std::string& args, int64_t new_proxy_port,
                                               const CypressVersion& cypress_version);

}  // namespace qb
