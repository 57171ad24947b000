// The self-check users and CI run before Cypress does: the settings file as the launch finds and
// reads it, the launch's own checks of each setting, the proxy of each connection, a verified
// connection to the platform and one authenticated call that creates no session.
#pragma once

#include <string>

#include "launcher/launch_settings.h"

namespace qb {

struct BridgeCheckInputs {
  std::string configured;  // QUORBIT_CYPRESSBRIDGE_CONFIGPATH
  std::string working_dir;
  LaunchSurroundings surroundings;
};

// Prints the report on standard output; returns the exit status: 0 only when a launch would get
// past every check.
int RunBridgeCheck(const BridgeCheckInputs& inputs);

}  // namespace qb
