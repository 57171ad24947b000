#include "session/forward_tunnel.h"

#include "common/texts.h"
#include "log/writer.h"
#include "session/ssh_channel_opener.h"
#include "tunnel/tcp_proxy.h"

namespace qb::session {

std::shared_ptr<ssh::Connection> ForwardTunnel::connection() const {
  std::lock_guard lock(mu_);
  return connection_;
}

boost::asio::awaitable<Result<>> ForwardTunnel::Run(std::shared_ptr<tunnel::SessionContext> context) {
  const Logger& logger = setup_.logger;
  const auto note_devtools = [this](bool up, std::string part) {
    if (kind_.is_devtools) setup_.readiness.Note(AwaitedTunnel::kDevTools, up, std::move(part));
  };
  logger.Infof(kind_.connecting, port_);
  auto stream = co_await DialTunnel(setup_, kind_.dial);
  if (!stream) {
    const Error& cause = stream.error().cause() ? *stream.error().cause() : stream.error();
    ReportTunnelDown(logger, kind_.name, cause);
    note_devtools(false, "DevTools tunnel down");
    co_return std::move(stream).error();
  }
  if (!kind_.after_dial.empty()) logger.Debugf("%s", kind_.after_dial);

  logger.Debugf("%s", kind_.handshaking);
  auto handshake = co_await ssh::Connection::Handshake(std::move(stream).value(), TunnelSshSettings(setup_));
  std::shared_ptr<ssh::Connection> connection;
  if (handshake) {
    connection = handshake.value();
  } else if (handshake.error().kind() == ErrorKind::kAuthenticationRefused) {
    // Refused: the listener still starts, and serves nothing.
    logger.Debugf(texts::kIpParamFailed);
    logger.Debugf("%s", handshake.error().text());
    ReportTunnelDown(logger, kind_.name, handshake.error());
  } else {
    logger.Infof("%s", handshake.error().text());
    ReportTunnelDown(logger, kind_.name, handshake.error());
    note_devtools(false, "DevTools tunnel down");
    co_return std::move(handshake).error();
  }
  logger.Debugf("%s", kind_.connected);
  if (connection && kind_.is_devtools) {
    std::lock_guard lock(mu_);
    connection_ = connection;
  }

  logger.Debugf("%s%d", kind_.proxy_debug, port_);
  const tunnel::Remote remote{"127.0.0.1", std::to_string(port_), "", "", false};
  auto opener = connection ? std::make_shared<SshChannelOpener>(connection) : nullptr;
  auto listener = tunnel::TcpProxy::Create(
      logger, [opener] { return opener; }, 0, remote, setup_.bulk_buffers,
      [](std::string_view text) { WriteStdout(text); });
  // A port that cannot be bound leaves the tunnel connected but serving nothing.
  const Result<> listening = listener->Start(context);
  if (!listening.ok()) logger.Infof("Local listener not started: %s", listening.error());
  logger.Infof("%s%s", kind_.proxy_info, remote);
  if (connection && listening.ok()) {
    note_devtools(true, Sprintf("DevTools on 127.0.0.1:%d", port_));
  } else {
    note_devtools(false,
                  Sprintf("DevTools on 127.0.0.1:%d %s", port_, listening.ok() ? "without a tunnel" : "not listening"));
  }

  if (!connection) co_return std::move(handshake).error();  // the refusal, for the session to act on
  Result<> cause = co_await connection->Wait();
  (void)connection->Close();  // closes the WebSocket, without a close message
  if (!cause.ok()) {
    if (kind_.logs_wait_error) logger.Debugf(texts::kTunnelWaitError, cause.error());
    co_return cause;
  }
  logger.Debugf("%s", kind_.disconnected);
  co_return Ok();
}

}  // namespace qb::session
