#include "session/reverse_tunnel.h"

#include "net/log_if_thrown.h"

#include <boost/asio/co_spawn.hpp>

#include "common/texts.h"
#include "log/writer.h"
#include "tunnel/handle_tcp_stream.h"

namespace qb::session {

namespace asio = boost::asio;

asio::awaitable<Result<>> ReverseTunnel::Run(std::shared_ptr<tunnel::SessionContext> context) {
  setup_.logger.Infof(texts::kStartingProxyTunnel, local_proxy_port_);
  const TunnelRole role{
      .name = "proxy",
      .dial = {.kind = "proxytunnel",
               .info_connecting = true,
               .dial_error = texts::kProxyTunnelDialError,
               .after_dial = "",
               .handshaking = texts::kProxyHandshaking,
               .logs_ip_param = false},
      .first_outcome =
          [this](const TunnelConnect& first) {
            if (first.result) return;
            setup_.readiness.Note(AwaitedTunnel::kProxy, false, "proxy tunnel down");
            // Refused: no channel can arrive, and the idle timer ends the session.
            if (first.result.error().kind() == ErrorKind::kAuthenticationRefused) {
              setup_.logger.Debugf(texts::kProxyConnected);
            }
          },
      .serve = [this](std::shared_ptr<ssh::Connection> connection) { return Serve(std::move(connection)); },
  };
  co_return co_await RunTunnel(setup_, role, slot_, counts_, std::move(context));
}

asio::awaitable<Result<>> ReverseTunnel::Serve(std::shared_ptr<ssh::Connection> connection) {
  setup_.logger.Debugf(texts::kProxyConnected);
  setup_.readiness.Note(AwaitedTunnel::kProxy, true, "proxy tunnel up");
  co_await AcceptChannels(connection);
  Result<> cause = co_await connection->Wait();
  if (!cause.ok()) co_return cause;
  setup_.logger.Debugf(texts::kProxyDisconnected);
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
