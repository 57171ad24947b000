// The reverse proxy tunnel: every channel the platform opens is joined to Cypress's proxy on
// this machine. Its idle timer ends the session when no new channel arrives for SessionTimeout.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/writer.h"
#include "platform/cypress_logic.h"
#include "ssh/connection.h"
#include "tunnel/handle_tcp_stream.h"

namespace qb {

namespace asio = boost::asio;

boost::asio::awaitable<Status> CypressLogic::StartProxyTunnel(std::shared_ptr<tunnel::SessionContext> /*context*/) {
  logger.Infof("SessionTimeout: %d", SessionTimeout_);
  if (SessionTimeout_ > Duration(0)) {
    timeoutChan_ = std::make_unique<asio::steady_timer>(io_, SessionTimeout_);
    asio::co_spawn(
        io_, [self = shared_from_this()]() -> asio::awaitable<void> { co_await self->WaitForIdleTimeout(); },
        asio::detached);
  }
  logger.Infof("Starting proxy tunnel with port %d", cypressConfig_.LocalProxyPort);

  auto stream =
      co_await DialTunnel("proxytunnel", /*info_connecting=*/true, /*trace=*/false, "Error starting proxy tunnel: %w");
  if (!stream) {
    ReportTunnelDown("proxy", stream.error().cause() ? *stream.error().cause() : stream.error());
    NoteTunnel(false, "proxy tunnel down", false);
    co_return std::move(stream).error();
  }
  logger.Debugf("Handshaking ...");
  auto handshake = co_await ssh::Connection::Handshake(std::move(stream).value(), sshConfig_);
  if (!handshake) {
    if (handshake.error().text().find("unable to authenticate") == std::string::npos) {
      logger.Infof("%s", handshake.error().text());
      ReportTunnelDown("proxy", handshake.error());
      NoteTunnel(false, "proxy tunnel down", false);
      co_return std::move(handshake).error();
    }
    // Refused: no channel can arrive, and the idle timer ends the session.
    logger.Debugf("%s", handshake.error().text());
    ReportTunnelDown("proxy", handshake.error());
    NoteTunnel(false, "proxy tunnel down", false);
    logger.Debugf("Connected Proxytunnel ");
    co_return std::nullopt;
  }
  auto connection = handshake.value();
  {
    std::lock_guard lock(mu_);
    proxySSHConn_ = connection;
  }
  logger.Debugf("Connected Proxytunnel ");
  NoteTunnel(true, "proxy tunnel up", false);

  co_await handleSSHChannels(connection, std::to_string(cypressConfig_.LocalProxyPort));
  Status cause = co_await connection->Wait();
  if (cause) co_return cause;
  logger.Debugf("Proxy connection disconnected\n");
  co_return std::nullopt;
}

boost::asio::awaitable<void> CypressLogic::handleSSHChannels(std::shared_ptr<ssh::Connection> connection,
                                                             std::string remote_port) {
  while (auto incoming = co_await connection->NextIncomingChannel()) {
    RestartIdleTimer();
    auto channel = co_await incoming->Accept();
    logger.Debugf("Accepted new channel [ssh]");
    if (!channel) continue;
    const int32_t number = connStats_->New();
    asio::co_spawn(
        io_,
        tunnel::HandleTcpStream(logger.Fork("shared-conn#%d", number), connStats_, std::move(channel).value(), "",
                                remote_port, [](std::string_view text) { WriteStdout(text); }),
        asio::detached);
  }
}

void CypressLogic::RestartIdleTimer() {
  if (SessionTimeout_ <= Duration(0) || !timeoutChan_) return;
  timeoutChan_->expires_after(SessionTimeout_);
  logger.Debugf("Timeout reset: will trigger at %s", TimePoint::Now().Add(SessionTimeout_));
}

boost::asio::awaitable<void> CypressLogic::WaitForIdleTimeout() {
  for (;;) {
    auto [ec] = co_await timeoutChan_->async_wait(asio::as_tuple(asio::use_awaitable));
    // A restart cancels the wait; only a wait that ran out ends the session.
    if (!ec) break;
    if (ec != asio::error::operation_aborted) co_return;
  }
  logger.Infof("Timeout: No activity on sshChannels for more than %s", SessionTimeout_);
  // Termination makes blocking REST calls: off the I/O thread.
  workers_.Start([self = shared_from_this()](std::stop_token) { (void)self->Terminate(); });
}

}  // namespace qb
