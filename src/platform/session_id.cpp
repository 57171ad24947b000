#include "platform/session_id.h"

#include "common/go_format.h"
#include "log/outside_text.h"

namespace qb {

Result<std::string> SessionId::PathSegment() const {
  if (text_.size() > kMaxSessionIdBytes) {
    return Errorf("invalid session id: longer than %d bytes", kMaxSessionIdBytes);
  }
  if (text_ == "." || text_ == "..") return Errorf("invalid session id \"%s\"", text_);
  std::string segment;
  for (const char ch : text_) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Errorf("invalid session id \"%s\": control character", EscapeControls(text_));
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      segment += ch;
    } else {
      segment += Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return segment;
}

std::string SessionId::ForLog() const { return OutsideText(text_, kMaxSessionIdBytes); }

}  // namespace qb
