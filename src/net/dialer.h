// The one dial every outbound connection of the bridge makes: name lookup, TCP, an HTTP CONNECT
// or SOCKS5 proxy when the proxy policy names one, and TLS verified with the server name. The
// REST client and the WebSocket tunnels build on it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "common/error.h"
#include "net/proxy_policy.h"
#include "net/tcp_stream.h"

namespace qb::net {

using Clock = std::chrono::steady_clock;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
// TLS on an io_context's own executor, for the tunnels' data path; it has no expiry of its own.
using IoContextTlsStream = boost::asio::ssl::stream<IoContextSocket>;
// Beast's stream with its expiry on an io_context's own executor: its socket goes on to the data
// path as it is, without leaving the io_context's books (which Windows before 8.1 and wine cannot).
using IoContextTcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The limit of one connect (lookup, TCP, proxy exchange and TLS), unless a caller sets its own.
inline constexpr Clock::duration kConnectLimit = std::chrono::seconds(30);

// Connects `stream` to host:port, through `proxy` when there is one, by `deadline`; `limit` is
// the whole allowance, named in the error when it runs out. The stream's expiry is left at the
// deadline for the caller's next steps. Error texts name hosts and ports, never credentials.
boost::asio::awaitable<Result<>> ConnectTcp(boost::beast::tcp_stream& stream, const std::string& host, uint16_t port,
                                            const std::optional<ProxyEndpoint>& proxy, Clock::time_point deadline,
                                            Clock::duration limit);
boost::asio::awaitable<Result<>> ConnectTcp(IoContextTcpStream& stream, const std::string& host, uint16_t port,
                                            const std::optional<ProxyEndpoint>& proxy, Clock::time_point deadline,
                                            Clock::duration limit);

// The TLS handshake on a connected stream, with SNI and the certificate checked against `host`
// (a name or an IP address). A failure carries its reason.
boost::asio::awaitable<Result<>> HandshakeTls(TlsStream& stream, const std::string& host, uint16_t port,
                                              Clock::duration limit);
boost::asio::awaitable<Result<>> HandshakeTls(IoContextTlsStream& stream, const std::string& host, uint16_t port,
                                              Clock::duration limit);

// The error of a step that failed with `ec`; a step cut off by its time limit names the limit
// rather than the socket's own wording.
Error StepFailure(std::string_view step, const boost::system::error_code& ec, Clock::duration limit);

// "Basic …" with the base64 of "user:password".
std::string BasicCredentials(std::string_view user, std::string_view password);

// "Basic …" for an HTTP proxy with a user and a password; empty otherwise.
std::string ProxyAuthorization(const ProxyEndpoint& proxy);

}  // namespace qb::net
