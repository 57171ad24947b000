// A tunnel's life, shared by the forward and the reverse tunnels: connect, serve the connection
// until it ends, and while the session lives dial again with back-off, saying so in the log and
// on standard error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "session/tunnel_dial.h"
#include "session/tunnel_slot.h"
#include "ssh/connection.h"
#include "tunnel/session_context.h"

namespace qb::session {

// What the statistics report tells of one tunnel; safe from any thread.
struct TunnelCounts {
  std::atomic<int> drops{0};       // connections that ended while the session lived
  std::atomic<int> redials{0};     // connect steps after the first
  std::atomic<int> recoveries{0};  // times the tunnel came up again after it was down
};

// What one kind of tunnel does in its life.
struct TunnelRole {
  std::string_view name;  // in the notes, e.g. "CDP", "proxy"
  TunnelDial dial;
  // Hears the outcome of the first connect step (the forward tunnels start their listener).
  std::function<void(const TunnelConnect& first)> first_outcome;
  // Serves one connection until it ends, and yields the cause of the end.
  std::function<boost::asio::awaitable<Result<>>(std::shared_ptr<ssh::Connection>)> serve;
  // The connect step; empty: ConnectTunnel with `dial`. Tests put their own.
  std::function<boost::asio::awaitable<TunnelConnect>()> connect = {};
};

// Runs the tunnel on the I/O thread for as long as it lives, publishing its connection in `slot`.
// Without re-dial the tunnel lives once: the error says why it did not come up or why it ended;
// a refused login is no error. With re-dial it ends when the session does, when the login is
// refused, or when the platform answers that the session is gone.
boost::asio::awaitable<Result<>> RunTunnel(const TunnelSetup& setup, const TunnelRole& role, TunnelSlot& slot,
                                           TunnelCounts& counts, std::shared_ptr<tunnel::SessionContext> context);

}  // namespace qb::session
