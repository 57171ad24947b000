// The client side of a WebSocket connection once the opening handshake is done: frames read
// from and written to the TCP socket or TLS stream directly, with the framing of ws_frame.h.
//
// Reads take frame headers and payload in one socket read where they fit, and a data frame's
// payload goes straight into the caller's buffer. Pings are answered, pongs ignored; every
// protocol error of the server fails the connection: a close frame with the fitting status
// code when the socket takes it within a second, then the socket is closed. Buffers are
// allocated when data first flows and released when the connection closes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "net/dialer.h"
#include "tunnel/websocket_dial.h"

namespace qb::tunnel {

// No operation on the data path goes through a type-erased executor.
using PlainSocket = net::IoContextSocket;
using TlsStream = net::IoContextTlsStream;

// `already_read`: bytes that arrived after the handshake's answer, the start of the first frames.
// `tls` is the context the TLS streams were made with (none for a plain socket); the connection
// keeps it alive.
std::unique_ptr<WebSocketConnection> NewWebSocketClient(PlainSocket socket, std::shared_ptr<asio::ssl::context> tls,
                                                        std::span<const uint8_t> already_read);
std::unique_ptr<WebSocketConnection> NewWebSocketClient(TlsStream stream, std::shared_ptr<asio::ssl::context> tls,
                                                        std::span<const uint8_t> already_read);
// TLS to the platform inside TLS to an https proxy.
std::unique_ptr<WebSocketConnection> NewWebSocketClient(net::TlsInTlsStream stream,
                                                        std::shared_ptr<asio::ssl::context> tls,
                                                        std::span<const uint8_t> already_read);

}  // namespace qb::tunnel
