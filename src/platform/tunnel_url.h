// The WebSocket URL of a tunnel, made from the base URI.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/session_id.h"

namespace qb {

// "https://H/api/v1" -> "wss://H:443/api/v1/connect/cypress/<id>/<kind>": "http" becomes "ws" in
// the scheme and the port is always written. A base URI that ends in "/" gives "//connect". The
// id goes in as its path segment, and that segment's error is this function's.
Result<std::string> TunnelURL(std::string_view server, const SessionId& session_id, std::string_view kind);

}  // namespace qb
