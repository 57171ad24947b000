// A WebSocket connection seen as a byte stream, for the SSH client that runs over a tunnel:
// every write is one binary message, and the payloads of the received messages read back as one
// continuous byte sequence. Message boundaries carry no meaning.
#pragma once

#include <memory>

#include "net/byte_stream.h"
#include "tunnel/output_hook.h"
#include "tunnel/websocket_dial.h"

namespace qb::tunnel {

class WebSocketByteStream final : public net::ByteStream {
 public:
  // `warnings` takes "<WARNING> non-binary msg" for every text message.
  WebSocketByteStream(std::unique_ptr<WebSocketConnection> connection, OutputHook warnings);

  asio::any_io_executor get_executor() override { return connection_->get_executor(); }

  // Bytes of one message only, read straight into `dst`; what does not fit is read next time.
  // A text message is used all the same, with a warning. Errors of the WebSocket client come
  // back unchanged with no bytes.
  asio::awaitable<net::IoResult> ReadSome(asio::mutable_buffer dst) override;

  // One binary message with all of `data`, even when `data` is empty.
  asio::awaitable<net::IoResult> Write(asio::const_buffer data) override;

  // Closes the network connection without a WebSocket close message.
  // A WebSocket has no half-close: the SSH connection it carries ends the tunnel as a whole.
  void CloseWrite() override {}
  void Close() override { connection_->Close(); }

 private:
  std::unique_ptr<WebSocketConnection> connection_;
  OutputHook warnings_;
  bool at_message_start_ = true;
};

}  // namespace qb::tunnel
