// The self-check users and CI run before Cypress does: the settings as the bridge reads them,
// the proxy of each connection, and a verified connection to the platform.
#pragma once

#include <string>

#include "launcher/launch_settings.h"
#include "launcher/settings.h"

namespace qb {

// Prints the report on standard output for the settings read from `file`; returns the exit
// status: 0 when every check passed.
int RunBridgeCheck(const std::string& settings_path, const Settings& file, const LaunchSettings& settings);

}  // namespace qb
