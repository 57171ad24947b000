#include "tunnel/handle_tcp_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/format_size.h"
#include "net/tcp_stream.h"
#include "tunnel/pipe.h"

namespace qb::tunnel {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<Result<std::shared_ptr<net::TcpStream>>> DialTcp(std::string host, std::string port) {
  auto executor = co_await asio::this_coro::executor;
  const std::string address = host + ":" + port;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (resolve_error) co_return Errorf("dial tcp %s: %s", address, resolve_error.message());
  tcp::socket socket(executor);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (connect_error) co_return Errorf("dial tcp %s: %s", address, connect_error.message());
  co_return std::make_shared<net::TcpStream>(std::move(socket));
}

}  // namespace

asio::awaitable<void> HandleTCPStream(Logger l, std::shared_ptr<ConnStats> connStats,
                                      std::shared_ptr<net::ByteStream> src, std::string remoteHost,
                                      std::string remotePort) {
  l.Debugf("Calling HandleTCPStream for port %s:%s", remoteHost, remotePort);
  // Named first: g++ 12 destroys a temporary of a conditional inside co_await twice.
  std::string host = remoteHost;
  if (host.empty()) host = "127.0.0.1";
  auto dst = co_await DialTcp(std::move(host), remotePort);
  if (!dst) {
    l.Debugf("Remote failed (%s)", dst.error());
    src->Close();
    co_return;
  }
  connStats->Open();
  l.Debugf("%s: Open", *connStats);
  const PipeCounts counts = co_await Pipe(src, dst.value());
  connStats->Close();
  l.Debugf("%s: Close (sent %s received %s)", *connStats, FormatSize(counts.sent), FormatSize(counts.received));
  if (counts.sent > 0) l.Debugf("Data sent from src to dst: %d bytes", counts.sent);
  if (counts.received > 0) l.Debugf("Data received from dst to src: %d bytes", counts.received);
}

}  // namespace qb::tunnel
