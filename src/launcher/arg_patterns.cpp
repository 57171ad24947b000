#include "launcher/arg_patterns.h"

namespace qb {

// Well-formed UTF-8 sequences first, so that a lone "." takes a whole character; any other byte
// but a line feed counts as one character of its own.
const std::string_view kOneCharPattern =
    "(?:[\\x{c2}-\\x{df}][\\x{80}-\\x{bf}]"
    "|\\x{e0}[\\x{a0}-\\x{bf}][\\x{80}-\\x{bf}]"
    "|[\\x{e1}-\\x{ec}\\x{ee}\\x{ef}][\\x{80}-\\x{bf}]{2}"
    "|\\x{ed}[\\x{80}-\\x{9f}][\\x{80}-\\x{bf}]"
    "|\\x{f0}[\\x{90}-\\x{bf}][\\x{80}-\\x{bf}]{2}"
    "|[\\x{f1}-\\x{f3}][\\x{80}-\\x{bf}]{3}"
    "|\\x{f4}[\\x{80}-\\x{8f}][\\x{80}-\\x{bf}]{2}"
    "|[^\\n])";

RE2 CompileArgPattern(std::string_view pattern) {
  RE2::Options options;
  // Latin-1 makes every byte one character: "." and ".*" then cross bytes that are not UTF-8.
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_longest_match(false);
  options.set_dot_nl(false);
  options.set_log_errors(false);
  return RE2(re2::StringPiece(pattern.data(), pattern.size()), options);
}

std::optional<std::vector<std::string_view>> FindPattern(std::string_view text, const RE2& re) {
  const int slots = 1 + re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(slots));
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, pieces.data(), slots)) {
    return std::nullopt;
  }
  std::vector<std::string_view> groups;
  groups.reserve(pieces.size());
  for (const auto& piece : pieces) groups.emplace_back(piece.data(), piece.size());
  return groups;
}

std::string ReplaceEveryMatch(std::string_view text, const RE2& re, std::string_view replacement) {
  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    re2::StringPiece match;
    if (!re.Match(whole, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
    const size_t begin = static_cast<size_t>(match.data() - text.data());
    const size_t end = begin + match.size();
    out.append(text.substr(pos, begin - pos));
    out.append(replacement);
    // None of the rules' patterns can match an empty text; stepping on guards the loop anyway.
    if (end == begin) {
      if (end < text.size()) out.push_back(text[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string ReplaceEveryText(std::string_view text, std::string_view old_text, std::string_view replacement) {
  if (old_text.empty()) return std::string(text);
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t found = text.find(old_text, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append(replacement);
    pos = found + old_text.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace qb
