// Tells the platform that a session is still in use.
#pragma once

#include <string>

#include "common/clock.h"
#include "common/duration.h"
#include "common/stop_token.h"
#include "platform/platform_client.h"

namespace qb::session {

// Sends a heartbeat every `interval` until `stop` is requested, reporting each on standard
// output; blocks, so it runs on a worker. Ends at once when the id cannot stand in a URL.
void SendHeartbeats(const PlatformClient& platform, const SessionId& session_id, Duration interval, const Clock& clock,
                    StopToken stop);

}  // namespace qb::session
