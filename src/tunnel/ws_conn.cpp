#include "tunnel/ws_conn.h"

#include <algorithm>
#include <cstring>

#include "log/process_log.h"

namespace qb::tunnel {

wsConn::wsConn(std::unique_ptr<WebSocketConnection> websocketConn) : conn_(std::move(websocketConn)) {}

std::unique_ptr<wsConn> NewWebSocketConn(std::unique_ptr<WebSocketConnection> websocketConn) {
  return std::make_unique<wsConn>(std::move(websocketConn));
}

asio::awaitable<net::IoResult> wsConn::ReadSome(asio::mutable_buffer dst) {
  std::vector<uint8_t> leftover;
  std::span<const uint8_t> source;
  if (!buff.empty()) {
    leftover = std::move(buff);
    buff.clear();
    source = leftover;
  } else {
    for (;;) {
      const WebSocketConnection::Message message = co_await conn_->ReadMessage();
      if (message.ec) co_return net::IoResult{message.ec, 0};
      if (!message.binary) ProcessLog::Get().Printf("<WARNING> non-binary msg");
      source = message.payload;
      // The stream contract promises at least one byte for a non-empty buffer, so an empty
      // message adds nothing and the next one is read.
      if (!source.empty() || dst.size() == 0) break;
    }
  }
  const size_t n = std::min(source.size(), dst.size());
  if (n > 0) std::memcpy(dst.data(), source.data(), n);
  if (source.size() > n) buff.assign(source.begin() + static_cast<ptrdiff_t>(n), source.end());
  co_return net::IoResult{{}, n};
}

asio::awaitable<net::IoResult> wsConn::Write(asio::const_buffer data) {
  const error_code ec = co_await conn_->WriteBinary(data);
  if (ec) co_return net::IoResult{ec, 0};
  co_return net::IoResult{{}, data.size()};
}

}  // namespace qb::tunnel
