// The signals that end a running bridge.
#pragma once

#include <vector>

namespace qb {

// Interrupt, termination and hang-up (the terminal was closed): each ends the session.
std::vector<int> TerminationSignals();

}  // namespace qb
