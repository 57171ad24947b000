// The forward tunnels: a local listener at the port Cypress expects, each connection carried in a
// new SSH channel to the remote browser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "common/texts.h"
#include "platform/config.h"
#include "session/tunnel_dial.h"
#include "session/tunnel_life.h"
#include "session/tunnel_slot.h"
#include "ssh/connection.h"
#include "tunnel/session_context.h"

namespace qb::session {

// What sets the forward tunnels apart: their port, their URL and their log lines.
struct ForwardTunnelKind {
  int64_t CypressConfig::*port;
  bool firefox_only;
  TunnelDial dial;
  std::string_view connecting;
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
        .dial = {.kind = "cdptunnel",
                 .dial_error = texts::kCdpDialError,
                 .after_dial = "",
                 .handshaking = texts::kCdpHandshaking,
                 .logs_ip_param = true},
        .connecting = texts::kCdpConnecting,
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
        .dial = {.kind = "foxdrivertunnel",
                 .traces_progress = true,
                 .dial_error = texts::kFoxdriverDialError,
                 .after_dial = texts::kFoxdriverDialed,
                 .handshaking = texts::kFoxdriverHandshaking,
                 .logs_ip_param = true},
        .connecting = texts::kFoxdriverConnecting,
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
        .dial = {.kind = "marionettetunnel",
                 .dial_error = texts::kMarionetteDialError,
                 .after_dial = texts::kMarionetteDialed,
                 .handshaking = texts::kMarionetteHandshaking,
                 .logs_ip_param = true},
        .connecting = texts::kMarionetteConnecting,
        .connected = texts::kMarionetteConnected,
        .is_devtools = false,
        .proxy_debug = texts::kMarionetteProxyDebug,
        .proxy_info = texts::kMarionetteProxyInfo,
        .logs_wait_error = false,
        .disconnected = texts::kMarionetteDisconnected,
        .name = "Marionette",
    },
};

// The DevTools tunnel, which every session has.
inline constexpr const ForwardTunnelKind& kDevToolsTunnel = kForwardTunnels[0];
static_assert(kDevToolsTunnel.is_devtools);

class ForwardTunnel {
 public:
  ForwardTunnel(const ForwardTunnelKind& kind, int64_t port, TunnelSetup setup, boost::asio::any_io_executor io)
      : kind_(kind), port_(port), setup_(setup), slot_(std::make_shared<TunnelSlot>(std::move(io))) {}

  // Runs on the I/O thread for as long as the tunnel lives: until its SSH connection ends, or
  // with re-dial until the session ends. The error says why it did not come up or why it ended.
  boost::asio::awaitable<Result<>> Run(std::shared_ptr<tunnel::SessionContext> context);

  const ForwardTunnelKind& kind() const { return kind_; }
  // The SSH connection while it is up, for termination to close; safe from any thread.
  std::shared_ptr<ssh::Connection> connection() const { return slot_->get(); }
  const TunnelCounts& counts() const { return counts_; }

 private:
  void FirstOutcome(const TunnelConnect& first);
  // Starts the listener, the first time the tunnel came up or was refused its login.
  void StartListener(bool connected);
  boost::asio::awaitable<Result<>> Serve(std::shared_ptr<ssh::Connection> connection);
  void NoteDevTools(bool up, std::string part);

  const ForwardTunnelKind& kind_;
  const int64_t port_;
  const TunnelSetup setup_;
  // Shared with the listener, which may outlive the tunnel.
  const std::shared_ptr<TunnelSlot> slot_;
  TunnelCounts counts_;
  std::shared_ptr<tunnel::SessionContext> context_;  // set by Run
  bool listening_ = false;
};

}  // namespace qb::session
