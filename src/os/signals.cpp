#include "os/signals.h"

#include <csignal>

namespace qb {

std::vector<int> TerminationSignals() { return {SIGINT, SIGTERM, SIGHUP}; }

}  // namespace qb
