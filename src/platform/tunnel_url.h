// The platform's session id in URLs, and the WebSocket URL of a tunnel made from the base URI.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qb {

// The longest session id that goes into a URL.
inline constexpr size_t kMaxSessionIdBytes = 1024;

// The session id as one percent-encoded path segment: every byte but letters, digits and
// "-._~" as %HH, so that no id can change the path or add a query. An id of "." or "..", one
// longer than kMaxSessionIdBytes or one with a control character cannot stand in a URL and is
// an error. The empty id gives the empty segment.
Result<std::string> SessionIdSegment(std::string_view id);

// "https://H/api/v1" -> "wss://H:443/api/v1/connect/cypress/<id>/<kind>": "http" becomes "ws" in
// the scheme and the port is always written. A base URI that ends in "/" gives "//connect". The
// id goes in as SessionIdSegment, and its error is this function's.
Result<std::string> TunnelURL(std::string_view server, std::string_view session_id, std::string_view kind);

}  // namespace qb
