#include "launcher/browser_args.h"

namespace qb {

Result<BrowserArgsResult> processBrowserArgsForBrowser(const std::string& args, int64_t newProxyPort,
                                                       const BrowserCapabilities& browser,
                                                       const CypressVersion& cypressVersion) {
  if (browser.BrowserType == "CHROME" || browser.BrowserType == "EDGE") {
    return processChromeBrowserArgs(args, newProxyPort, browser.BrowserVersion);
  }
  if (browser.BrowserType == "FIREFOX") {
    return processFirefoxBrowserArgs(args, newProxyPort, cypressVersion);
  }
  return Error("browserArgs does not contain a '--remote-debugging-port' argument");
}

}  // namespace qb
