// The one dial every outbound connection of the bridge makes: name lookup, TCP, an HTTP CONNECT
// or SOCKS5 proxy when the proxy policy names one (over TLS to the proxy for an https proxy),
// and TLS verified with the server name. The REST client and the WebSocket tunnels build on it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "common/error.h"
#include "net/proxy_policy.h"
#include "net/tcp_stream.h"
#include "net/tls_roots.h"
#include "net/tls_stream.h"

namespace qb::net {

using Clock = std::chrono::steady_clock;
// Every stream is on an io_context's own executor, so the data path goes through no type-erased
// executor. TLS streams have no expiry of their own: a DeadlineGuard bounds their handshakes.
using IoContextTlsStream = TlsClientStream<IoContextSocket>;
// TLS to the server inside TLS to an https proxy.
using TlsInTlsStream = TlsClientStream<IoContextTlsStream>;
// Beast's stream with its expiry, for the steps before TLS; its socket goes on as it is, without
// leaving the io_context's books (which Windows before 8.1 and wine cannot).
using IoContextTcpStream = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// The limit of one connect (lookup, TCP, proxy exchange and TLS), unless a caller sets its own.
inline constexpr Clock::duration kConnectLimit = std::chrono::seconds(30);

struct DialTarget {
  std::string host;  // a name or an IP address, without brackets
  uint16_t port = 0;
  bool tls = false;
};

// What a plain (not TLS) target does through an HTTP proxy: the REST calls hand the request to
// the proxy by its whole URL, the tunnels ask for a CONNECT.
enum class PlainThroughHttpProxy { kForward, kConnect };

struct DialedConnection {
  std::variant<IoContextSocket, IoContextTlsStream, TlsInTlsStream> stream;
  // The stream leads to an HTTP proxy that forwards each request by its whole URL.
  bool forwarding = false;
};

// Connects to `target`, through `proxy` when there is one, all by `deadline`; `limit` is the
// whole allowance, named in the error when it runs out. TLS (to an https proxy, and to a TLS
// target) is verified against `tls`'s roots with the host's name. Runs on an io_context's
// executor. Error texts name hosts and ports, never credentials.
boost::asio::awaitable<Result<DialedConnection>> Dial(const DialTarget& target,
                                                      const std::optional<ProxyEndpoint>& proxy,
                                                      const SharedTlsContext& tls, PlainThroughHttpProxy plain,
                                                      Clock::time_point deadline, Clock::duration limit);

// Cuts a step on a socket without an expiry of its own off at a deadline by closing the socket;
// a step that failed for it reads as having had no answer in time. The socket must stay where it
// is while the guard lives.
class DeadlineGuard {
 public:
  using Socket = IoContextSocket::lowest_layer_type;
  DeadlineGuard(Socket& socket, Clock::time_point deadline);
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;
  ~DeadlineGuard();

  bool expired() const { return state_->expired; }
  boost::system::error_code Reported(const boost::system::error_code& ec) const;

 private:
  struct State {
    Socket* socket;
    bool expired;
  };
  std::shared_ptr<State> state_;
  boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, boost::asio::io_context::executor_type>
      timer_;
};

// The error of a step that failed with `ec`; a step cut off by its time limit names the limit
// rather than the socket's own wording.
Error StepFailure(std::string_view step, const boost::system::error_code& ec, Clock::duration limit);

// "Basic …" with the base64 of "user:password".
std::string BasicCredentials(std::string_view user, std::string_view password);

// "Basic …" for an HTTP proxy with a user and a password; empty otherwise.
std::string ProxyAuthorization(const ProxyEndpoint& proxy);

}  // namespace qb::net
