#include "common/url_redact.h"

#include <algorithm>
#include <string_view>

namespace qb {

std::string RedactUrlPassword(const std::string& url) {
  const size_t scheme_end = url.find("://");
  const size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::string_view rest = std::string_view(url).substr(authority_start);
  const size_t colon = rest.find(':');
  // The last "@": a password typed without percent-encoding may hold "@", "/", "?" or "#", so
  // everything up to it is masked. A URL with "@" in its path loses a little more than the
  // password, which is the safe side.
  const size_t at = rest.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || colon > at) return url;
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') == std::string_view::npos) {
    // "host:port/path@…": only a port stands between the colon and the path.
    if (colon >= authority.size()) return url;
    const std::string_view port = authority.substr(colon + 1);
    if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return url;
    }
  }
  return url.substr(0, authority_start + colon + 1) + "xxxxx" + url.substr(authority_start + at);
}

}  // namespace qb
