// Standard base64 (RFC 4648): the WebSocket key and accept value, proxy credentials and the Firefox
// profile that travels on the command line.
#pragma once

#include <string>
#include <string_view>

namespace qb {

// With padding and without line breaks, of any length.
std::string Base64(std::string_view bytes);

}  // namespace qb
