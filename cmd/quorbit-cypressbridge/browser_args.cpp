#include "browser_args.h"

namespace qb {

Result<BrowserArgsResult> processBrowserArgsForBrowser(const std::string& args, int64_t newProxyPort,
                                                       const BrowserCapabilities& browser,
                                                       const CypressVersion& cypressVersion) {
  if (browser.browser_type == "CHROME" || browser.browser_type == "EDGE") {
    return processChromeBrowserArgs(args, newProxyPort, browser.browser_version);
  }
  if (browser.browser_type == "FIREFOX") {
    return processFirefoxBrowserArgs(args, newProxyPort, cypressVersion);
  }
  return Error("browserArgs does not contain a '--remote-debugging-port' argument");
}

}  // namespace qb
