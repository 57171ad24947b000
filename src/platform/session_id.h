// The id the platform gave a session: kept as the platform sent it, and encoded wherever it goes.
#pragma once

#include <string>
#include <utility>

#include "common/error.h"

namespace qb {

// The longest session id that goes into a URL.
inline constexpr size_t kMaxSessionIdBytes = 1024;

class SessionId {
 public:
  SessionId() = default;
  explicit SessionId(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

  // The id as one percent-encoded path segment: every byte but letters, digits and "-._~" as
  // %HH, so that no id can change the path or add a query. An id of "." or "..", one longer than
  // kMaxSessionIdBytes or one with a control character cannot stand in a URL and is an error.
  // The empty id gives the empty segment.
  Result<std::string> PathSegment() const;

  // The id in a line of the log or the console: outside text, cut at kMaxSessionIdBytes.
  std::string ForLog() const;

 private:
  std::string text_;
};

}  // namespace qb
