#include "session/heartbeat.h"

#include "common/texts.h"
#include "log/outside_text.h"
#include "log/writer.h"
#include "platform/tunnel_url.h"

namespace qb::session {

void SendHeartbeats(const PlatformClient& platform, const std::string& session_id, Duration interval, StopToken stop) {
  const auto segment = SessionIdSegment(session_id);
  if (!segment) return;  // the request cannot be built: the heartbeat ends without a word
  const std::string url = platform.settings.server + "/heartbeat/cypress/" + segment.value();
  while (!stop.stop_requested()) {
    WriteStdout(texts::kSendingHeartbeat);
    auto reply = platform.Send("GET", url, ReplyBody::kSkip);
    if (!reply) {
      WriteStdout(Sprintf(texts::kHeartbeatFailed, EscapeControls(reply.error().text())));
    } else {
      WriteStdout(Sprintf(texts::kHeartbeatSent, EscapeControls(reply->status)));
    }
    if (stop.WaitFor(interval)) break;
  }
}

}  // namespace qb::session
