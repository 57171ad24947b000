// What every tunnel of a session shares, and the one step that connects a tunnel: the WebSocket
// dial to the platform's end of it, the SSH handshake over it and the login.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/clock.h"
#include "common/duration.h"
#include "common/error.h"
#include "log/logger.h"
#include "platform/platform_client.h"
#include "session/readiness.h"
#include "ssh/connection.h"
#include "tunnel/heap_release_after_closes.h"
#include "tunnel/read_buffers.h"

namespace qb::session {

// How the tunnels ride out a network that fails.
struct TunnelOptions {
  // Dial a tunnel again when its connection ends while the session lives.
  bool redial = true;
  // Prove the far end alive after this long without a word from it; zero: never.
  Duration keepalive_interval = std::chrono::seconds(30);
};

// How one tunnel's connect step reads in the log.
struct TunnelDial {
  std::string_view kind;         // the last segment of the tunnel's URL
  bool info_connecting = false;  // "Connecting to" at info level rather than debug
  bool traces_progress = false;  // the Foxdriver tunnel's progress lines
  std::string_view dial_error;   // the error's format, wrapping the cause with "%w"
  std::string_view after_dial;   // a debug line once the WebSocket is up; empty: none
  std::string_view handshaking;  // the debug line before the SSH handshake
  bool logs_ip_param = false;    // a refused login is first logged as "IPParam failed"
};

// Owned by the session, which outlives its tunnels.
struct TunnelSetup {
  const Logger& logger;
  const PlatformClient& platform;
  // The SSH login of every tunnel.
  const ssh::ClientSettings& login;
  // Set by the creation, before any tunnel starts; read without a lock after.
  const SessionId& session_id;
  // Touched on the I/O thread only.
  Readiness& readiness;
  const std::shared_ptr<tunnel::BulkBuffers>& bulk_buffers;
  const std::shared_ptr<tunnel::HeapReleaseAfterCloses>& heap_release;
  const TunnelOptions& options;
  // The keepalives', the re-dials' and the local listeners' time.
  const Clock& clock;
  // Set once the session's termination began: no tunnel is dialled again after that.
  const std::atomic<bool>& ending;
  // Hears of a tunnel that will not come up again although the session goes on, with or without
  // re-dial: its login was refused (the error's kind is kAuthenticationRefused), or the platform
  // answered its dial that the session is gone (kSessionGone). `tunnel.kind` names it
  // ("cdptunnel" for DevTools). Called on the I/O thread, once per tunnel; may be empty.
  const std::function<void(const TunnelDial& tunnel, const Error& cause)>& gave_up;
};

// The platform's SSH settings for one tunnel's connection: its closed channels count towards
// the session's heap release.
ssh::ClientSettings TunnelSshSettings(const TunnelSetup& setup);

// The outcome of one connect step.
struct TunnelConnect {
  Result<std::shared_ptr<ssh::Connection>> result;
  bool dialled = false;  // the WebSocket came up: a failure is the handshake's

  // What the notes that the tunnel is down say: a dial's cause without the tunnel's own
  // wrapping, or the handshake's error.
  const Error& cause() const {
    const Error& e = result.error();
    return !dialled && e.cause() ? *e.cause() : e;
  }
};

// Dials the tunnel's WebSocket through the same proxy policy as the REST calls, and runs the SSH
// handshake and login over it. A refused login is of kind kAuthenticationRefused, an upgrade that
// says the session is gone of kind kSessionGone; a failed handshake has been logged.
boost::asio::awaitable<TunnelConnect> ConnectTunnel(const TunnelSetup& setup, const TunnelDial& dial);

// How long the SSH handshake and login over a fresh tunnel may take: a live server answers in
// well under a second, and a tunnel stuck here would never be dialled again.
inline constexpr Duration kHandshakeLimit = std::chrono::seconds(60);

// The SSH handshake and login over `stream`, which is closed when they take longer than `limit`.
boost::asio::awaitable<Result<std::shared_ptr<ssh::Connection>>> HandshakeWithin(
    std::unique_ptr<net::ByteStream> stream, ssh::ClientSettings settings, const Clock& clock, Duration limit);

// A tunnel could not come up: said in the log and, so that the user sees it, on standard error.
void ReportTunnelDown(const Logger& logger, std::string_view name, const Error& cause);

}  // namespace qb::session
