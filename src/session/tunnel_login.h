// The SSH login of every tunnel of a session: the user and password of the settings' `auth`, the
// bridge's version line, and the check of the platform's host key against a configured
// fingerprint.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "platform/platform_client.h"
#include "ssh/connection.h"

namespace qb::session {

// Made once per session; the host key check holds the platform client weakly.
ssh::ClientSettings TunnelLogin(const std::shared_ptr<const PlatformClient>& platform);

// Accepts the platform's host key unless a fingerprint is configured that it does not begin with;
// says which key it was at debug level on the client's logger.
Result<> VerifyHostKey(const PlatformClient& platform, std::span<const uint8_t> key);

// "aa:bb:...": MD5 of the key's wire encoding, 47 characters.
std::string FingerprintKey(std::span<const uint8_t> key);

// "user:password" -> {user, password}; both empty without a colon.
std::pair<std::string, std::string> ParseAuth(std::string_view auth);

}  // namespace qb::session
