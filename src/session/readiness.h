// The one line that says how a session stands once every awaited tunnel has come up or failed:
// the DevTools tunnel always, the proxy tunnel when Cypress has a proxy.
#pragma once

#include <functional>
#include <string>

#include "log/logger.h"
#include "platform/session_id.h"

namespace qb::session {

enum class AwaitedTunnel { kDevTools, kProxy };

// Touched on the I/O thread only.
class Readiness {
 public:
  // `session_id` is read when the line is written; `devtools_up` hears each time the DevTools
  // tunnel serves its port.
  Readiness(const Logger& logger, const SessionId& session_id, bool awaits_proxy,
            std::function<void()> devtools_up = {})
      : logger_(logger), session_id_(session_id), awaits_proxy_(awaits_proxy), devtools_up_(std::move(devtools_up)) {}

  // The tunnel has come up or failed; `part` reads like "proxy tunnel up".
  void Note(AwaitedTunnel tunnel, bool up, std::string part);

 private:
  const Logger& logger_;
  const SessionId& session_id_;
  const bool awaits_proxy_;
  const std::function<void()> devtools_up_;
  std::string devtools_;
  std::string proxy_;
  bool all_up_ = true;
  bool reported_ = false;
};

}  // namespace qb::session
