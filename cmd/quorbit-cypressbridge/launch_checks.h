// Checks of the launcher that decide between a launch and an error.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace qb {

// The Cypress major version: "v12", "v13", "v14" or "v15".
using CypressVersion = std::string;

Result<CypressVersion> ParseCypressVersion(std::string_view text);

// An API key of the old form (a hyphenated UUID in lower-case hexadecimal) needs a user.
bool isOldAPIKey(std::string_view key);

}  // namespace qb
