// Pattern matching for the browser argument rules: RE2, leftmost-first, greedy, with every byte
// of the text one character so that text in any encoding passes through unchanged.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// One character as the rules mean it: a whole UTF-8 sequence, or a single byte that is not part
// of one, but never a line feed. Use it where a rule has a lone "."; inside ".*" and ".+" a plain
// "." already spans the same bytes.
extern const std::string_view kOneCharPattern;

// Compiles `pattern` with "." stopping only at a line feed and "\s" as [\t\n\f\r ].
RE2 CompileArgPattern(std::string_view pattern);

// The leftmost match of `re` in `text`: the whole match first, then every group (empty when a
// group took no part). Nothing when there is no match.
std::optional<std::vector<std::string_view>> FindPattern(std::string_view text, const RE2& re);

// `text` with every non-overlapping match of `re`, scanned left to right, replaced by
// `replacement` taken literally.
std::string ReplaceEveryMatch(std::string_view text, const RE2& re, std::string_view replacement);

// `text` with every non-overlapping occurrence of the non-empty `old_text` replaced by
// `replacement`.
std::string ReplaceEveryText(std::string_view text, std::string_view old_text, std::string_view replacement);

}  // namespace qb
