#include "launcher/launch_checks.h"

#include "common/ascii.h"
#include "common/go_format.h"
#include "common/texts.h"

namespace qb {
namespace {

bool IsHex(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'f') return true;
  return !lower_only && c >= 'A' && c <= 'F';
}

// 8-4-4-4-12 hexadecimal digits with hyphens between the groups.
bool IsHyphenatedUuid(std::string_view s, bool lower_only) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!IsHex(s[i], lower_only)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<CypressVersion> ParseCypressVersion(std::string_view text) {
  if (text == "v12" || text == "v13" || text == "v14" || text == "v15") return CypressVersion(text);
  return Errorf(texts::kInvalidCypressVersion, text);
}

std::optional<BrowserKind> ParseBrowserName(std::string_view name) {
  const std::string kind = AsciiLower(name);
  if (kind == "chrome") return BrowserKind::kChrome;
  if (kind == "edge") return BrowserKind::kEdge;
  if (kind == "firefox") return BrowserKind::kFirefox;
  return std::nullopt;
}

bool IsOldApiKey(std::string_view key) { return IsHyphenatedUuid(key, /*lower_only=*/true); }

bool IsProjectId(std::string_view id) {
  switch (id.size()) {
    case 36: return IsHyphenatedUuid(id, false);
    case 38: return IsHyphenatedUuid(id.substr(1, 36), false);  // braces, or any character on either side
    case 45: {
      return AsciiLower(id.substr(0, 9)) == "urn:uuid:" && IsHyphenatedUuid(id.substr(9), false);
    }
    case 32:
      for (const char c : id) {
        if (!IsHex(c, false)) return false;
      }
      return true;
    default: return false;
  }
}

std::optional<int64_t> ParsePortNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (uint64_t{1} << 63) / 10) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (negative) {
    if (value > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(~value + 1);
  }
  if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace qb
