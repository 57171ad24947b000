/*
 * Adapts a message connection to a byte stream without buffering payload: reads and writes pass
 * straight through, and only the message-start flag is kept between reads.
 */
#include "tunnel/websocket_byte_stream.h"

#include "common/texts.h"

namespace qb::tunnel {

WebSocketByteStream::WebSocketByteStream(std::unique_ptr<WebSocketConnection> connection, OutputHook warnings)
    : connection_(std::move(connection)), warnings_(std::move(warnings)) {}

asio::awaitable<net::IoResult> WebSocketByteStream::ReadSome(asio::mutable_buffer dst) {
  // The connection answers an empty buffer with zero bytes and no error, so the loop below would
  // never end.
  if (dst.size() == 0) co_return net::IoResult{};
  for (;;) {
    const WebSocketConnection::ReadResult got = co_await connection_->ReadSome(dst);
    if (got.ec) co_return net::IoResult{got.ec, 0};
    // A text message read in three pieces warns once, on the first piece.
    if (at_message_start_ && !got.binary && warnings_) warnings_(texts::kNonBinaryMessage);
    at_message_start_ = got.message_done;
    // The stream contract promises at least one byte, so an empty message adds nothing and
    // reading goes on.
    if (got.bytes > 0) co_return net::IoResult{{}, got.bytes};
  }
}

asio::awaitable<net::IoResult> WebSocketByteStream::Write(asio::const_buffer data) {
  const error_code ec = co_await connection_->WriteBinary(data);
  // Reports zero bytes even when earlier chunks of a large message were already written.
  if (ec) co_return net::IoResult{ec, 0};
  co_return net::IoResult{{}, data.size()};
}

}  // namespace qb::tunnel
