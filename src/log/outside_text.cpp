#include "log/outside_text.h"

namespace qb {

std::string EscapeControls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string OutsideText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return EscapeControls(text);
  size_t cut = limit;
  // Back to the start of a UTF-8 character, so that the cut leaves no broken one behind.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++i) --cut;
  return EscapeControls(text.substr(0, cut)) + "\u2026 (" + std::to_string(text.size()) + " bytes in all)";
}

}  // namespace qb
