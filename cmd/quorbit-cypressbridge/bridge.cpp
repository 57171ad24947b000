#include "bridge.h"

namespace qb {

Status cypressbridge(const BridgeSettings& /*settings*/) {
  return Error("starting a session is not part of this build yet");
}

}  // namespace qb
