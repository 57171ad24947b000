// The self-check users and CI run before Cypress does: the settings as the bridge reads them,
// the proxy of each connection, and a verified connection to the platform.
#pragma once

#include <string>

#include "launcher/settings.h"

namespace qb {

struct BridgeCheckInput {
  std::string settings_path;
  std::string log_path;
  std::string base_uri;  // the effective quorbit-baseuri
  std::string apikey;    // from the settings or QUORBIT_API_KEY
};

// Prints the report on standard output; returns the exit status: 0 when every check passed.
int RunBridgeCheck(const Settings& settings, const BridgeCheckInput& input);

}  // namespace qb
