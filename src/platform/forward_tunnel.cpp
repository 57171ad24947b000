// The forward tunnels: a local listener at the port Cypress expects, each connection carried in
// a new SSH channel to the remote browser.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/writer.h"
#include "platform/cypress_logic.h"
#include "platform/ssh_channel_opener.h"
#include "ssh/connection.h"
#include "tunnel/tcp_proxy.h"

namespace qb {

// What sets the three forward tunnels apart: their port, their URL and their log lines.
struct CypressLogic::ForwardTunnel {
  int64_t CypressConfig::*port;
  std::string_view kind;
  std::string_view connecting;
  std::string_view dial_error;
  std::string_view after_dial;  // empty: none
  std::string_view handshaking;
  std::string_view connected;
  bool records_connection;
  std::string_view proxy_debug;
  std::string_view proxy_info;
  bool logs_wait_error;
  std::string_view disconnected;
  bool traces_dial;
  std::string_view name;  // in the notes that the tunnel is down or up
};

boost::asio::awaitable<Status> CypressLogic::RunForwardTunnel(const ForwardTunnel& t,
                                                              std::shared_ptr<tunnel::SessionContext> context) {
  const int64_t port = cypressConfig_.*t.port;
  logger.Infof(t.connecting, port);
  const bool is_cdp = t.records_connection;
  auto stream = co_await DialTunnel(t.kind, /*info_connecting=*/false, t.traces_dial, t.dial_error);
  if (!stream) {
    const Error& cause = stream.error().cause() ? *stream.error().cause() : stream.error();
    ReportTunnelDown(t.name, cause);
    if (is_cdp) NoteTunnel(false, "DevTools tunnel down", true);
    co_return std::move(stream).error();
  }
  if (!t.after_dial.empty()) logger.Debugf("%s", t.after_dial);

  logger.Debugf("%s", t.handshaking);
  auto handshake = co_await ssh::Connection::Handshake(std::move(stream).value(), sshConfig_);
  std::shared_ptr<ssh::Connection> connection;
  if (handshake) {
    connection = handshake.value();
  } else if (handshake.error().text().find("unable to authenticate") != std::string::npos) {
    logger.Debugf("IPParam failed");
    logger.Debugf("%s", handshake.error().text());
    ReportTunnelDown(t.name, handshake.error());
  } else {
    logger.Infof("%s", handshake.error().text());
    ReportTunnelDown(t.name, handshake.error());
    if (is_cdp) NoteTunnel(false, "DevTools tunnel down", true);
    co_return std::move(handshake).error();
  }
  logger.Debugf("%s", t.connected);
  if (connection && t.records_connection) {
    std::lock_guard lock(mu_);
    cdpSSHConn_ = connection;
  }

  logger.Debugf("%s%d", t.proxy_debug, port);
  const tunnel::Remote remote{"127.0.0.1", std::to_string(port), "", "", false};
  auto opener = connection ? std::make_shared<SshChannelOpener>(connection) : nullptr;
  auto listener = tunnel::TcpProxy::Create(
      logger, [opener] { return opener; }, 0, remote, [](std::string_view text) { WriteStdout(text); });
  // A port that cannot be bound leaves the tunnel connected but serving nothing.
  const Status listening = listener->Start(context);
  if (listening) logger.Infof("Local listener not started: %s", *listening);
  logger.Infof("%s%s", t.proxy_info, remote);
  if (is_cdp) {
    if (connection && !listening) {
      NoteTunnel(true, Sprintf("DevTools on 127.0.0.1:%d", port), true);
    } else {
      NoteTunnel(false, Sprintf("DevTools on 127.0.0.1:%d %s", port, listening ? "not listening" : "without a tunnel"),
                 true);
    }
  }

  if (!connection) co_return std::nullopt;
  Status cause = co_await connection->Wait();
  (void)connection->Close();  // closes the WebSocket, without a close message
  if (cause) {
    if (t.logs_wait_error) logger.Debugf("Error: %s", *cause);
    co_return cause;
  }
  logger.Debugf("%s", t.disconnected);
  co_return std::nullopt;
}

boost::asio::awaitable<Status> CypressLogic::StartCDPTunnel(std::shared_ptr<tunnel::SessionContext> context) {
  static constexpr ForwardTunnel kTunnel{
      .port = &CypressConfig::CDPPort,
      .kind = "cdptunnel",
      .connecting = "Connecting CDP with port %d",
      .dial_error = "Error starting CDP tunnel: %w",
      .after_dial = "",
      .handshaking = "Handshaking cdp...",
      .connected = "Connected CDP Tunnel ",
      .records_connection = true,
      .proxy_debug = "CDP Proxy ",
      .proxy_info = "Proxy-CDP: ",
      .logs_wait_error = false,
      .disconnected = "CDP connection disconnected\n",
      .traces_dial = false,
      .name = "CDP",
  };
  co_return co_await RunForwardTunnel(kTunnel, std::move(context));
}

boost::asio::awaitable<Status> CypressLogic::StartFoxDriverTunnel(std::shared_ptr<tunnel::SessionContext> context) {
  static constexpr ForwardTunnel kTunnel{
      .port = &CypressConfig::FoxdriverPort,
      .kind = "foxdrivertunnel",
      .connecting = "Connecting Foxdriver with port: %d",
      .dial_error = "Error starting foxdriver tunnel: %w",
      .after_dial = "Foxdiver websocketConn",
      .handshaking = "Handshaking foxdriver ...",
      .connected = "Connected Fox Driver Tunnel ",
      .records_connection = false,
      .proxy_debug = "Foxdriver Proxy ",
      .proxy_info = "Proxy-Foxdriver: ",
      .logs_wait_error = true,
      .disconnected = "Foxdriver connection disconnected\n",
      .traces_dial = true,
      .name = "Foxdriver",
  };
  co_return co_await RunForwardTunnel(kTunnel, std::move(context));
}

boost::asio::awaitable<Status> CypressLogic::StartMarionetteTunnel(std::shared_ptr<tunnel::SessionContext> context) {
  static constexpr ForwardTunnel kTunnel{
      .port = &CypressConfig::MarionettePort,
      .kind = "marionettetunnel",
      .connecting = "Connecting Marionette with port: %d",
      .dial_error = "Error starting marionette tunnel: %w",
      .after_dial = "Marionette websocketConn",
      .handshaking = "Handshaking marionette ...",
      .connected = "Connected marionette",
      .records_connection = false,
      .proxy_debug = "Marionette Proxy ",
      .proxy_info = "Proxy-Marionette: ",
      .logs_wait_error = false,
      .disconnected = "marionette connection disconnected\n",
      .traces_dial = false,
      .name = "Marionette",
  };
  co_return co_await RunForwardTunnel(kTunnel, std::move(context));
}

}  // namespace qb
