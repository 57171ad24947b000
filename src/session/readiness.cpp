#include "session/readiness.h"

namespace qb::session {

void Readiness::Note(AwaitedTunnel tunnel, bool up, std::string part) {
  if (tunnel == AwaitedTunnel::kDevTools && up && devtools_up_) devtools_up_();
  (tunnel == AwaitedTunnel::kDevTools ? devtools_ : proxy_) = std::move(part);
  all_up_ = all_up_ && up;
  if (reported_ || devtools_.empty() || (awaits_proxy_ && proxy_.empty())) return;
  reported_ = true;
  const std::string proxy = awaits_proxy_ ? proxy_ : "no proxy tunnel";
  logger_.Infof(all_up_ ? "Session %s ready: %s, %s" : "Session %s is not fully up: %s, %s", session_id_.ForLog(),
                devtools_, proxy);
}

}  // namespace qb::session
