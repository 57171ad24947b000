#include "session/reverse_tunnel.h"

#include "net/log_if_thrown.h"

#include <boost/asio/co_spawn.hpp>

#include "common/texts.h"
#include "log/writer.h"
#include "tunnel/handle_tcp_stream.h"

namespace qb::session {

namespace asio = boost::asio;

std::shared_ptr<ssh::Connection> ReverseTunnel::connection() const {
  std::lock_guard lock(mu_);
  return connection_;
}

asio::awaitable<Result<>> ReverseTunnel::Run() {
  const Logger& logger = setup_.logger;
  const auto note_down = [&](const Error& cause) {
    ReportTunnelDown(logger, "proxy", cause);
    setup_.readiness.Note(AwaitedTunnel::kProxy, false, "proxy tunnel down");
  };
  logger.Infof(texts::kStartingProxyTunnel, local_proxy_port_);

  auto stream = co_await DialTunnel(
      setup_, {.kind = "proxytunnel", .info_connecting = true, .dial_error = texts::kProxyTunnelDialError});
  if (!stream) {
    note_down(stream.error().cause() ? *stream.error().cause() : stream.error());
    co_return std::move(stream).error();
  }
  logger.Debugf(texts::kProxyHandshaking);
  auto handshake = co_await ssh::Connection::Handshake(std::move(stream).value(), TunnelSshSettings(setup_));
  if (!handshake) {
    if (handshake.error().kind() != ErrorKind::kAuthenticationRefused) {
      logger.Infof("%s", handshake.error().text());
      note_down(handshake.error());
      co_return std::move(handshake).error();
    }
    // Refused: no channel can arrive, and the idle timer ends the session.
    logger.Debugf("%s", handshake.error().text());
    note_down(handshake.error());
    logger.Debugf(texts::kProxyConnected);
    co_return Ok();
  }
  auto connection = handshake.value();
  {
    std::lock_guard lock(mu_);
    connection_ = connection;
  }
  logger.Debugf(texts::kProxyConnected);
  setup_.readiness.Note(AwaitedTunnel::kProxy, true, "proxy tunnel up");

  co_await AcceptChannels(connection);
  Result<> cause = co_await connection->Wait();
  if (!cause.ok()) co_return cause;
  logger.Debugf(texts::kProxyDisconnected);
  co_return Ok();
}

asio::awaitable<void> ReverseTunnel::AcceptChannels(std::shared_ptr<ssh::Connection> connection) {
  const std::string remote_port = std::to_string(local_proxy_port_);
  while (auto incoming = co_await connection->NextIncomingChannel()) {
    idle_timer_.Restart();
    auto channel = co_await incoming->Accept();
    setup_.logger.Debugf(texts::kAcceptedChannel);
    if (!channel) continue;
    const int32_t number = connection_stats_->New();
    std::shared_ptr<net::ByteStream> stream = std::move(channel).value();
    asio::co_spawn(io_,
                   tunnel::HandleTcpStream(setup_.logger.Fork(texts::kSharedConnectionPrefix, number),
                                           connection_stats_, setup_.bulk_buffers, stream, "", remote_port,
                                           [](std::string_view text) { WriteStdout(text); }),
                   net::LogIfThrown("proxy channel", [stream] { stream->Close(); }));
  }
}

}  // namespace qb::session
