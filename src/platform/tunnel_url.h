// The WebSocket URL of a tunnel, made from the platform's base URI.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qb {

// "https://H/api/v1" -> "wss://H:443/api/v1/connect/cypress/<id>/<kind>": "http" becomes "ws" in
// the scheme and the port is always written. A base URI that ends in "/" gives "//connect".
Result<std::string> TunnelURL(std::string_view server, std::string_view session_id, std::string_view kind);

}  // namespace qb
