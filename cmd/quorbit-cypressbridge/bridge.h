// Turns the checked settings of a launch into a running session.
#pragma once

#include <memory>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "launch_checks.h"
#include "log/writer.h"
#include "platform/config.h"

namespace qb {

// The launcher's settings, in the order the session assembly takes them.
struct BridgeSettings {
  std::string serverBase;
  std::string user;
  std::string apikey;
  std::string projectId;
  BrowserCapabilities browser;
  std::string browserArgs;
  std::shared_ptr<Writer> logwriter;
  bool verbose = false;
  Duration sessionTimeout{0};
  std::string upstreamproxy;
  CypressVersion cypressVersion;
};

// Returns only when the session could not be started; once it runs, the process ends through
// the termination path.
Status cypressbridge(const BridgeSettings& settings);

}  // namespace qb
