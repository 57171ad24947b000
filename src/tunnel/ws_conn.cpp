#include "tunnel/ws_conn.h"

#include "log/process_log.h"

namespace qb::tunnel {

wsConn::wsConn(std::unique_ptr<WebSocketConnection> websocketConn) : conn_(std::move(websocketConn)) {}

std::unique_ptr<wsConn> NewWebSocketConn(std::unique_ptr<WebSocketConnection> websocketConn) {
  return std::make_unique<wsConn>(std::move(websocketConn));
}

asio::awaitable<net::IoResult> wsConn::ReadSome(asio::mutable_buffer dst) {
  if (dst.size() == 0) co_return net::IoResult{};
  for (;;) {
    const WebSocketConnection::ReadResult got = co_await conn_->ReadSome(dst);
    if (got.ec) co_return net::IoResult{got.ec, 0};
    if (at_message_start_ && !got.binary) ProcessLog::Get().Printf("<WARNING> non-binary msg");
    at_message_start_ = got.message_done;
    // The stream contract promises at least one byte, so an empty message adds nothing and
    // reading goes on.
    if (got.bytes > 0) co_return net::IoResult{{}, got.bytes};
  }
}

asio::awaitable<net::IoResult> wsConn::Write(asio::const_buffer data) {
  const error_code ec = co_await conn_->WriteBinary(data);
  if (ec) co_return net::IoResult{ec, 0};
  co_return net::IoResult{{}, data.size()};
}

}  // namespace qb::tunnel
