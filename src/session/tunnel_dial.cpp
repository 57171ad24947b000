#include "session/tunnel_dial.h"

#include "common/texts.h"
#include "common/url_redact.h"
#include "log/process_log.h"
#include "log/writer.h"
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

boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> DialTunnel(const TunnelSetup& setup,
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

void ReportTunnelDown(const Logger& logger, std::string_view name, const Error& cause) {
  logger.Infof("%s tunnel is down: %s", name, cause);
  WriteStderr(Sprintf("quorbit-cypressbridge: the %s tunnel could not come up: %s\n", name, cause));
}

}  // namespace qb::session
