// The forward tunnels: a local listener at the port Cypress expects, each connection carried in a
// new SSH channel to the remote browser.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/texts.h"
#include "platform/config.h"
#include "session/tunnel_dial.h"
#include "ssh/connection.h"
#include "tunnel/session_context.h"

namespace qb::session {

// What sets the forward tunnels apart: their port, their URL and their log lines.
struct ForwardTunnelKind {
  int64_t CypressConfig::*port;
  bool firefox_only;
  TunnelDial dial;
  std::string_view connecting;
  std::string_view after_dial;  // empty: none
  std::string_view handshaking;
  std::string_view connected;
  // The DevTools tunnel: awaited by the ready line, and its SSH connection closed by termination.
  bool is_devtools;
  std::string_view proxy_debug;
  std::string_view proxy_info;
  bool logs_wait_error;
  std::string_view disconnected;
  std::string_view name;  // in the notes that the tunnel is down
};

// In the order the session starts them.
inline constexpr ForwardTunnelKind kForwardTunnels[] = {
    {
        .port = &CypressConfig::cdp_port,
        .firefox_only = false,
        .dial = {.kind = "cdptunnel", .dial_error = texts::kCdpDialError},
        .connecting = texts::kCdpConnecting,
        .after_dial = "",
        .handshaking = texts::kCdpHandshaking,
        .connected = texts::kCdpConnected,
        .is_devtools = true,
        .proxy_debug = texts::kCdpProxyDebug,
        .proxy_info = texts::kCdpProxyInfo,
        .logs_wait_error = false,
        .disconnected = texts::kCdpDisconnected,
        .name = "CDP",
    },
    {
        .port = &CypressConfig::foxdriver_port,
        .firefox_only = true,
        .dial = {.kind = "foxdrivertunnel", .traces_progress = true, .dial_error = texts::kFoxdriverDialError},
        .connecting = texts::kFoxdriverConnecting,
        .after_dial = texts::kFoxdriverDialed,
        .handshaking = texts::kFoxdriverHandshaking,
        .connected = texts::kFoxdriverConnected,
        .is_devtools = false,
        .proxy_debug = texts::kFoxdriverProxyDebug,
        .proxy_info = texts::kFoxdriverProxyInfo,
        .logs_wait_error = true,
        .disconnected = texts::kFoxdriverDisconnected,
        .name = "Foxdriver",
    },
    {
        .port = &CypressConfig::marionette_port,
        .firefox_only = true,
        .dial = {.kind = "marionettetunnel", .dial_error = texts::kMarionetteDialError},
        .connecting = texts::kMarionetteConnecting,
        .after_dial = texts::kMarionetteDialed,
        .handshaking = texts::kMarionetteHandshaking,
        .connected = texts::kMarionetteConnected,
        .is_devtools = false,
        .proxy_debug = texts::kMarionetteProxyDebug,
        .proxy_info = texts::kMarionetteProxyInfo,
        .logs_wait_error = false,
        .disconnected = texts::kMarionetteDisconnected,
        .name = "Marionette",
    },
};

class ForwardTunnel {
 public:
  ForwardTunnel(const ForwardTunnelKind& kind, int64_t port, TunnelSetup setup)
      : kind_(kind), port_(port), setup_(setup) {}

  // Runs on the I/O thread until the tunnel's SSH connection ends; the error says why it did not
  // come up or why it ended.
  boost::asio::awaitable<Result<>> Run(std::shared_ptr<tunnel::SessionContext> context);

  const ForwardTunnelKind& kind() const { return kind_; }
  // The SSH connection once it is up, for termination to close; safe from any thread.
  std::shared_ptr<ssh::Connection> connection() const;

 private:
  const ForwardTunnelKind& kind_;
  const int64_t port_;
  const TunnelSetup setup_;
  mutable std::mutex mu_;
  std::shared_ptr<ssh::Connection> connection_;
};

}  // namespace qb::session
