#include "common/url_redact.h"

#include <algorithm>

namespace qb {
namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string PercentEncode(std::string_view part) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : part) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || kKept.find(c) != kKept.npos) {
      out += c;
    } else {
      out += {'%', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

}  // namespace

std::optional<UserInfoSpan> FindUserInfo(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t begin = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::string_view rest = url.substr(begin);
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const size_t delimiter = rest.find_first_of("/?#");
  if (delimiter > at) return UserInfoSpan{begin, begin + at};
  // A "/", "?" or "#" before the "@": only a password can hold it, and only when what stands
  // after the colon is not a port.
  const size_t colon = rest.find(':');
  if (colon > delimiter) return std::nullopt;
  if (AllDigits(rest.substr(colon + 1, delimiter - colon - 1))) return std::nullopt;
  return UserInfoSpan{begin, begin + at};
}

std::string EncodeUserInfo(std::string_view url) {
  const auto span = FindUserInfo(url);
  if (!span) return std::string(url);
  const std::string_view userinfo = url.substr(span->begin, span->end - span->begin);
  const size_t colon = userinfo.find(':');
  std::string out = std::string(url.substr(0, span->begin)) + PercentEncode(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) {
    out += ':';
    out += PercentEncode(userinfo.substr(colon + 1));
  }
  return out + std::string(url.substr(span->end));
}

std::string RedactUrlPassword(const std::string& url) {
  const auto span = FindUserInfo(url);
  if (!span) return url;
  const size_t colon = url.find(':', span->begin);
  if (colon >= span->end) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(span->end);
}

}  // namespace qb
