// What every tunnel of a session shares, and the first half of every tunnel: the WebSocket dial
// to the platform's end of it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "log/logger.h"
#include "net/byte_stream.h"
#include "platform/platform_client.h"
#include "session/readiness.h"
#include "ssh/connection.h"
#include "tunnel/heap_release_after_closes.h"
#include "tunnel/read_buffers.h"

namespace qb::session {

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
};

// The platform's SSH settings for one tunnel's connection: its closed channels count towards
// the session's heap release.
ssh::ClientSettings TunnelSshSettings(const TunnelSetup& setup);

// How one tunnel's dial reads in the log.
struct TunnelDial {
  std::string_view kind;         // the last segment of the tunnel's URL
  bool info_connecting = false;  // "Connecting to" at info level rather than debug
  bool traces_progress = false;  // the Foxdriver tunnel's progress lines
  std::string_view dial_error;   // the error's format, wrapping the cause with "%w"
};

// The WebSocket to the platform's end of a tunnel, through the same proxy policy as the REST calls.
boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> DialTunnel(const TunnelSetup& setup,
                                                                            const TunnelDial& dial);

// A tunnel could not come up: said in the log and, so that the user sees it, on standard error.
void ReportTunnelDown(const Logger& logger, std::string_view name, const Error& cause);

}  // namespace qb::session
