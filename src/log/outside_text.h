// Text that comes from outside (the platform's ids, bodies and messages) made fit for one log or
// console line, so that no outside input can end a line early or forge another.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qb {

// Control characters written as escapes: \n, \r and \t, the others as \xHH. Other bytes, and
// a backslash, stay as they are.
std::string EscapeControls(std::string_view text);

// EscapeControls of at most the first `limit` bytes (cut at a character's start); a longer text
// ends in "… (N bytes in all)".
std::string OutsideText(std::string_view text, size_t limit);

}  // namespace qb
