#include "session/heartbeat.h"

#include "common/texts.h"
#include "log/outside_text.h"
#include "log/writer.h"

namespace qb::session {

void SendHeartbeats(const PlatformClient& platform, const SessionId& session_id, Duration interval, const Clock& clock,
                    StopToken stop) {
  if (!session_id.PathSegment()) return;  // the request cannot be built: the heartbeat ends without a word
  while (!stop.stop_requested()) {
    WriteStdout(texts::kSendingHeartbeat);
    auto reply = platform.SendHeartbeat(session_id);
    if (!reply) {
      WriteStdout(Sprintf(texts::kHeartbeatFailed, EscapeControls(reply.error().text())));
    } else {
      WriteStdout(Sprintf(texts::kHeartbeatSent, EscapeControls(reply->status)));
    }
    if (clock.SleepFor(interval, stop)) break;
  }
}

}  // namespace qb::session
