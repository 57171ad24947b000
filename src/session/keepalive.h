// Keepalives on a tunnel's SSH connection: after an interval without a word from the far end, a
// request that it must answer. Each one also keeps the idle timers of the middleboxes on the way
// from dropping the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "log/logger.h"
#include "ssh/connection.h"

namespace qb::session {

// Silent intervals in a row after which the far end counts as gone.
inline constexpr int kSilentIntervalsAllowed = 3;

// What a keepalive watches and pokes: the SSH connection, or a stand-in in tests.
struct KeepalivePeer {
  std::function<uint64_t()> received;  // packets received so far
  std::function<Result<>()> probe;     // sends a request that the far end must answer
};

// Completes with the error that says the far end fell silent: nothing from it for
// kSilentIntervalsAllowed intervals in a row, with a probe sent after each silent interval before
// the last. Empty when a probe could not be sent, or when the wait was cancelled (an awaitable
// `||`).
boost::asio::awaitable<std::optional<Error>> AwaitSilence(const Clock& clock, Duration interval, KeepalivePeer peer,
                                                          std::string_view name);

// Watches `connection` until it ends; one that fell silent is ended with the error that says so,
// which its Wait() then yields. Run it as a task of its own on the connection's executor.
boost::asio::awaitable<void> KeepAlive(std::shared_ptr<ssh::Connection> connection, const Clock& clock,
                                       Duration interval, const Logger& logger, std::string_view name);

}  // namespace qb::session
