#include "session/heartbeat.h"

#include <condition_variable>
#include <mutex>

#include "common/texts.h"
#include "log/outside_text.h"
#include "log/writer.h"
#include "platform/tunnel_url.h"

namespace qb::session {

void SendHeartbeats(const PlatformClient& platform, const std::string& session_id, Duration interval,
                    std::stop_token stop) {
  const auto segment = SessionIdSegment(session_id);
  if (!segment) return;  // the request cannot be built: the heartbeat ends without a word
  const std::string url = platform.settings.server + "/heartbeat/cypress/" + segment.value();
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    WriteStdout(texts::kSendingHeartbeat);
    auto reply = platform.Send("GET", url);
    if (!reply) {
      WriteStdout(Sprintf(texts::kHeartbeatFailed, EscapeControls(reply.error().text())));
    } else {
      WriteStdout(Sprintf(texts::kHeartbeatSent, EscapeControls(reply->status)));
    }
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, interval, [] { return false; });
  }
}

}  // namespace qb::session
