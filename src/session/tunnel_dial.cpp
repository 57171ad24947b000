#include "session/tunnel_dial.h"

#include <boost/asio/co_spawn.hpp>

#include "common/texts.h"
#include "common/url_redact.h"
#include "log/process_log.h"
#include "log/writer.h"
#include "net/log_if_thrown.h"
#include "tunnel/websocket_byte_stream.h"
#include "tunnel/websocket_dial.h"

namespace qb::session {

ssh::ClientSettings TunnelSshSettings(const TunnelSetup& setup) {
  ssh::ClientSettings settings = setup.login;
  // Weak: a channel record that goes after the session must not keep its state alive.
  settings.channel_released = [weak = std::weak_ptr<tunnel::HeapReleaseAfterCloses>(setup.heap_release)] {
    if (const auto release = weak.lock()) release->Closed();
  };
  return settings;
}

namespace {

boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> DialWebSocket(const TunnelSetup& setup,
                                                                               const TunnelDial& dial) {
  const Logger& logger = setup.logger;
  tunnel::WebSocketDialOptions options;
  if (dial.traces_progress) logger.Debugf(texts::kFoxdriverTrace1);
  if (dial.traces_progress) logger.Debugf(texts::kFoxdriverTrace2);
  auto url = setup.platform.TunnelUrl(setup.session_id, dial.kind);
  if (!url) co_return std::move(url).error();
  auto proxy = setup.platform.transport.proxy.ForUrl(url.value());
  if (!proxy) co_return logger.Errorf(dial.dial_error, proxy.error());
  options.proxy = std::move(proxy->proxy);
  if (dial.traces_progress) {
    logger.Debugf(texts::kFoxdriverTrace3);
    logger.Debugf(texts::kFoxdriverTrace4);
  }
  if (dial.info_connecting) {
    logger.Infof(texts::kConnectingTo, RedactUrlPassword(url.value()));
  } else {
    logger.Debugf(texts::kConnectingTo, RedactUrlPassword(url.value()));
  }
  options.headers = setup.platform.settings.headers->Snapshot();
  options.tls = setup.platform.transport.tls;
  options.logger = &logger;
  auto connection = co_await tunnel::DialWebSocket(url.value(), std::move(options));
  if (!connection) co_return logger.Errorf(dial.dial_error, connection.error());
  co_return std::make_unique<tunnel::WebSocketByteStream>(
      std::move(connection).value(), [](std::string_view text) { ProcessLog::Get().Printf("%s", text); });
}

}  // namespace

boost::asio::awaitable<TunnelConnect> ConnectTunnel(const TunnelSetup& setup, const TunnelDial& dial) {
  const Logger& logger = setup.logger;
  auto stream = co_await DialWebSocket(setup, dial);
  if (!stream) co_return TunnelConnect{std::move(stream).error()};
  if (!dial.after_dial.empty()) logger.Debugf("%s", dial.after_dial);
  logger.Debugf("%s", dial.handshaking);
  auto handshake =
      co_await HandshakeWithin(std::move(stream).value(), TunnelSshSettings(setup), setup.clock, kHandshakeLimit);
  if (!handshake && handshake.error().kind() == ErrorKind::kAuthenticationRefused) {
    if (dial.logs_ip_param) logger.Debugf(texts::kIpParamFailed);
    logger.Debugf("%s", handshake.error().text());
  } else if (!handshake) {
    logger.Infof("%s", handshake.error().text());
  }
  co_return TunnelConnect{std::move(handshake), true};
}

boost::asio::awaitable<Result<std::shared_ptr<ssh::Connection>>> HandshakeWithin(
    std::unique_ptr<net::ByteStream> stream, ssh::ClientSettings settings, const Clock& clock, Duration limit) {
  // The watchdog closes the stream while the handshake still owns it; once the handshake is over
  // it touches nothing.
  auto over = std::make_shared<bool>(false);
  auto timed_out = std::make_shared<bool>(false);
  auto watchdog = [](const Clock& c, Duration d, net::ByteStream* watched, std::shared_ptr<bool> done,
                     std::shared_ptr<bool> fired) -> boost::asio::awaitable<void> {
    co_await c.Sleep(d);
    if (*done) co_return;
    *fired = true;
    watched->Close();
  };
  boost::asio::co_spawn(stream->get_executor(), watchdog(clock, limit, stream.get(), over, timed_out),
                        net::LogIfThrown("tunnel handshake watchdog"));
  auto handshake = co_await ssh::Connection::Handshake(std::move(stream), std::move(settings));
  *over = true;
  if (!handshake && *timed_out) co_return Errorf("ssh: no handshake within %s: %w", limit, handshake.error());
  co_return handshake;
}

void ReportTunnelDown(const Logger& logger, std::string_view name, const Error& cause) {
  logger.Infof("%s tunnel is down: %s", name, cause);
  WriteStderr(Sprintf("quorbit-cypressbridge: the %s tunnel could not come up: %s\n", name, cause));
}

}  // namespace qb::session
