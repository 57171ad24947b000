// Checks of the launcher that decide between a launch and an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qb {

// The Cypress major version: "v12", "v13", "v14" or "v15".
using CypressVersion = std::string;

Result<CypressVersion> ParseCypressVersion(std::string_view text);

enum class BrowserKind { kChrome, kEdge, kFirefox };

// chrome, edge or firefox, without regard to case; nothing for any other name.
std::optional<BrowserKind> ParseBrowserName(std::string_view name);

// An API key of the old form (a hyphenated UUID in lower-case hexadecimal) needs a user.
bool IsOldApiKey(std::string_view key);

// The project id forms the platform takes: a UUID with hyphens (36 characters), the same with a
// character on either side such as braces (38), with a "urn:uuid:" prefix (45), or without hyphens (32).
bool IsProjectId(std::string_view id);

// A decimal integer with an optional sign, as ports are read from Cypress's arguments.
std::optional<int64_t> ParsePortNumber(std::string_view text);

}  // namespace qb
