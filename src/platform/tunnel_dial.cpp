// The tunnel dial shared by the forward tunnels and the proxy tunnel.
#include "common/url_redact.h"
#include "log/process_log.h"
#include "platform/cypress_logic.h"
#include "platform/tunnel_url.h"
#include "tunnel/websocket_byte_stream.h"
#include "tunnel/websocket_dial.h"

namespace qb {

boost::asio::awaitable<Result<std::unique_ptr<net::ByteStream>>> CypressLogic::DialTunnel(std::string_view kind,
                                                                                          bool info_connecting,
                                                                                          bool trace,
                                                                                          std::string_view dial_error) {
  tunnel::WebSocketDialOptions options;
  if (trace) logger.Debugf("Foxdriver .");
  if (trace) logger.Debugf("Foxdriver ..");
  auto url = TunnelURL(clientConfig_.Server, cypressSessionId_, kind);
  if (!url) co_return std::move(url).error();
  // The tunnels take their proxy from the same policy as the REST calls.
  auto proxy = transport_.proxy.ForUrl(url.value());
  if (!proxy) co_return logger.Errorf(dial_error, proxy.error());
  options.proxy = std::move(proxy->proxy);
  if (trace) {
    logger.Debugf("Foxdriver ...");
    logger.Debugf("Foxdriver ....");
  }
  if (info_connecting) {
    logger.Infof("Connecting to: %s", RedactUrlPassword(url.value()));
  } else {
    logger.Debugf("Connecting to: %s", RedactUrlPassword(url.value()));
  }
  options.headers = clientConfig_.Headers->Snapshot();
  auto connection = co_await tunnel::DialWebSocket(url.value(), std::move(options));
  if (!connection) co_return logger.Errorf(dial_error, connection.error());
  co_return std::make_unique<tunnel::WebSocketByteStream>(
      std::move(connection).value(), [](std::string_view text) { ProcessLog::Get().Printf("%s", text); });
}

}  // namespace qb
