#include "launcher/browser_args.h"

#include "common/texts.h"

namespace qb {

Result<BrowserArgsResult> TranslateBrowserArgs(const std::string& args, int64_t new_proxy_port,
                                               const BrowserCapabilities& browser,
                                               const CypressVersion& cypress_version) {
  if (browser.browser_type == "CHROME" || browser.browser_type == "EDGE") {
    return TranslateChromeArgs(args, new_proxy_port, browser.browser_version);
  }
  if (browser.browser_type == "FIREFOX") {
    return TranslateFirefoxArgs(args, new_proxy_port, cypress_version);
  }
  return Error(texts::kNoDebuggingPortArgument);
}

}  // namespace qb
