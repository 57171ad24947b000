// Dialling the platform's WebSocket tunnels: ws and wss URLs, directly or through an HTTP(S)
// CONNECT or SOCKS5 proxy, with TLS verified against the system's trusted roots.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.h"
#include "log/logger.h"
#include "net/proxy_policy.h"
#include "net/tls_roots.h"

namespace qb::tunnel {

namespace asio = boost::asio;
using boost::system::error_code;

// An established WebSocket client connection: one reader and one writer at a time, both on
// the connection's executor.
class WebSocketConnection {
 public:
  // Bytes of one message, and what they belong to.
  struct ReadResult {
    error_code ec;
    size_t bytes = 0;
    bool binary = false;        // of a binary message, otherwise of a text message
    bool message_done = false;  // the bytes end their message
  };

  virtual ~WebSocketConnection() = default;

  virtual asio::any_io_executor get_executor() = 0;
  // Some bytes of the current message, straight into `buffer`; none for an empty message. A
  // close message from the peer ends reading with an error.
  virtual asio::awaitable<ReadResult> ReadSome(asio::mutable_buffer buffer) = 0;
  // One binary message with all of `payload`.
  virtual asio::awaitable<error_code> WriteBinary(asio::const_buffer payload) = 0;
  // Closes the network connection without a WebSocket close message; pending and later reads
  // and writes fail. A second close is harmless.
  virtual void Close() = 0;
};

struct WebSocketDialOptions {
  // Sent with the opening handshake, every value of every header.
  std::map<std::string, std::vector<std::string>> headers;
  // The HTTP CONNECT or SOCKS5 proxy the proxy policy chose; none for a direct connection.
  std::optional<net::ProxyEndpoint> proxy;
  // The process's one TLS context, for wss and https proxies.
  net::SharedTlsContext tls;
  // One limit over the TCP connection, the proxy exchange, TLS and the opening handshake.
  std::chrono::steady_clock::duration limit = std::chrono::seconds(45);
  // Where the handshake's debug lines go; none without it.
  const Logger* logger = nullptr;
};

// The Sec-WebSocket-Accept value that answers a handshake's Sec-WebSocket-Key (RFC 6455 section
// 4.2.2): what proves that the server read the client's key.
std::string WebSocketAcceptFor(std::string_view key);

// Dials a ws or wss URL and offers the subprotocol "quorbit-v0.1"; whatever the server answers
// to it is taken, but an extension it turns on fails the dial. Error texts name hosts and ports
// only, never proxy credentials.
asio::awaitable<Result<std::unique_ptr<WebSocketConnection>>> DialWebSocket(std::string url,
                                                                            WebSocketDialOptions options);

}  // namespace qb::tunnel
