// Turns the checked settings of a launch into a running session.
#pragma once

#include <memory>
#include <string>

#include "common/duration.h"
#include "common/error.h"
#include "launcher/launch_checks.h"
#include "log/writer.h"
#include "platform/config.h"

namespace qb {

// The launcher's settings, in the order the session assembly takes them.
struct BridgeSettings {
  std::string server_base;
  std::string user;
  std::string apikey;
  std::string project_id;
  BrowserCapabilities browser;
  std::string browser_args;
  std::shared_ptr<OutputSink> logwriter;
  bool verbose = false;
  Duration session_timeout{0};
  std::string upstreamproxy;
  CypressVersion cypress_version;
  bool tunnel_redial = true;
  Duration keepalive_interval{0};
};

// Runs the session until a signal's termination has closed it (then nothing is returned). An
// error means the session could not be assembled; a failed creation ends the process itself.
Result<> cypressbridge(const BridgeSettings& settings);

// The fatal line of a bridge that could not run; ends the process with status 1.
[[noreturn]] void Crashed(const Error& err);

}  // namespace qb
