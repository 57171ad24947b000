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
  std::string newArgs;         // command line for the remote browser
  std::string debuggingPort;   // remote-debugging port Cypress connects to
  std::string proxyPort;       // Cypress's own proxy port
  std::string foxdriverPort;   // "-1" when there is none
  std::string marionettePort;  // "-1" when there is none
};

// Dispatches on the exact BrowserType: "CHROME" and "EDGE" to the Chrome rules, "FIREFOX" to the
// Firefox rules; any other type fails as a command line without a remote-debugging port would.
Result<BrowserArgsResult> processBrowserArgsForBrowser(const std::string& args, int64_t newProxyPort,
                                                       const BrowserCapabilities& browser,
                                                       const CypressVersion& cypressVersion);

// Rewrites the proxy argument to `newProxyPort`, drops the local profile and cache directories,
// and drops "--headless" for browser major versions of 110 and later.
Result<BrowserArgsResult> processChromeBrowserArgs(const std::string& args, int64_t newProxyPort,
                                                   const std::string& browserVersion);

// Reads the profile's user.js named by "-profile", takes the ports from it and attaches it,
// rewritten for `newProxyPort`, to the command line as a base64 block.
Result<BrowserArgsResult> processFirefoxBrowserArgs(const std::string& args, int64_t newProxyPort,
                                                    const CypressVersion& cypressVersion);

}  // namespace qb
