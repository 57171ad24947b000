// Version texts fixed for the whole run.
#pragma once

#include <string_view>

namespace qb {

inline constexpr std::string_view kBuildVersion = "1.0.20";
// The platform protocol: the WebSocket subprotocol, and the core of the SSH version line.
inline constexpr std::string_view kProtocolVersion = "quorbit-v0.1";
inline constexpr std::string_view kSshClientVersion = "SSH-quorbit-v0.1-client";

}  // namespace qb
