#include "session/forward_tunnel.h"

#include "common/texts.h"
#include "log/writer.h"
#include "session/ssh_channel_opener.h"
#include "tunnel/tcp_proxy.h"

namespace qb::session {

boost::asio::awaitable<Result<>> ForwardTunnel::Run(std::shared_ptr<tunnel::SessionContext> context) {
  context_ = context;
  setup_.logger.Infof(kind_.connecting, port_);
  const TunnelRole role{
      .name = kind_.name,
      .dial = kind_.dial,
      .first_outcome = [this](const TunnelConnect& first) { FirstOutcome(first); },
      .serve = [this](std::shared_ptr<ssh::Connection> connection) { return Serve(std::move(connection)); },
  };
  co_return co_await RunTunnel(setup_, role, *slot_, counts_, std::move(context));
}

void ForwardTunnel::NoteDevTools(bool up, std::string part) {
  if (kind_.is_devtools) setup_.readiness.Note(AwaitedTunnel::kDevTools, up, std::move(part));
}

void ForwardTunnel::FirstOutcome(const TunnelConnect& first) {
  if (first.result) return;  // the listener starts as the connection is served
  if (first.result.error().kind() != ErrorKind::kAuthenticationRefused) {
    NoteDevTools(false, "DevTools tunnel down");
    return;
  }
  // Refused: the listener still starts, and serves nothing.
  setup_.logger.Debugf("%s", kind_.connected);
  StartListener(false);
}

void ForwardTunnel::StartListener(bool connected) {
  listening_ = true;
  const Logger& logger = setup_.logger;
  logger.Debugf("%s%d", kind_.proxy_debug, port_);
  const tunnel::Remote remote{"127.0.0.1", std::to_string(port_), "", "", false};
  auto opener = [slot = slot_, &clock = setup_.clock, name = kind_.name]() -> std::shared_ptr<tunnel::ChannelOpener> {
    if (slot->given_up() && !slot->get()) return nullptr;
    return std::make_shared<SshChannelOpener>(slot, clock, name);
  };
  auto listener = tunnel::TcpProxy::Create(logger, std::move(opener), 0, remote, setup_.bulk_buffers,
                                           [](std::string_view text) { WriteStdout(text); });
  // A port that cannot be bound leaves the tunnel connected but serving nothing.
  const Result<> listening = listener->Start(context_);
  if (!listening.ok()) logger.Infof("Local listener not started: %s", listening.error());
  logger.Infof("%s%s", kind_.proxy_info, remote);
  if (connected && listening.ok()) {
    NoteDevTools(true, Sprintf("DevTools on 127.0.0.1:%d", port_));
  } else {
    NoteDevTools(false,
                 Sprintf("DevTools on 127.0.0.1:%d %s", port_, listening.ok() ? "without a tunnel" : "not listening"));
  }
}

boost::asio::awaitable<Result<>> ForwardTunnel::Serve(std::shared_ptr<ssh::Connection> connection) {
  const Logger& logger = setup_.logger;
  logger.Debugf("%s", kind_.connected);
  if (!listening_) StartListener(true);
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
