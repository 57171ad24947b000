// Where the tunnels' own texts go. The session decides: standard output for the pipes' lines,
// the process-wide log for the WebSocket adapter's warning, or a test's buffer.
#pragma once

#include <functional>
#include <string_view>

namespace qb::tunnel {

// Called on the I/O thread with one text at a time; must not block that thread. An empty hook
// drops the texts.
using OutputHook = std::function<void(std::string_view text)>;

}  // namespace qb::tunnel
