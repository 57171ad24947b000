#include "tunnel/handle_tcp_stream.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/no_throw.h"
#include "common/texts.h"
#include "log/format_size.h"
#include "net/tcp_stream.h"
#include "tunnel/pipe.h"

namespace qb::tunnel {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<Result<std::shared_ptr<net::TcpStream>>> DialTcp(std::string host, std::string port) {
  auto executor = co_await asio::this_coro::executor;
  const std::string address = host + ":" + port;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, kNoThrow);
  if (resolve_error) co_return Errorf("dial tcp %s: %s", address, resolve_error.message());
  asio::io_context* io = net::IoContextOf(executor);
  if (io == nullptr) co_return Errorf("dial tcp %s: not on an io_context", address);
  net::IoContextSocket socket(*io);
  error_code failure = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    socket.close(ignored);
    // Opened here rather than by the connect, which would report running out of descriptors
    // as a cancellation.
    socket.open(entry.endpoint().protocol(), failure);
    if (failure) continue;
    std::tie(failure) = co_await socket.async_connect(entry.endpoint(), kNoThrow);
    if (!failure) co_return std::make_shared<net::TcpStream>(std::move(socket));
  }
  co_return Errorf("dial tcp %s: %s", address, failure.message());
}

}  // namespace

asio::awaitable<void> HandleTcpStream(Logger logger, std::shared_ptr<ConnStats> conn_stats,
                                      std::shared_ptr<HeapReleaseAfterCloses> heap_release,
                                      std::shared_ptr<net::ByteStream> src, std::string target_host,
                                      std::string target_port, OutputHook pipe_output) {
  logger.Debugf(texts::kHandlingStream, target_host, target_port);
  // Named first: g++ 12 destroys a temporary of a conditional inside co_await twice.
  std::string host = target_host;
  if (host.empty()) host = "127.0.0.1";
  auto dst = co_await DialTcp(std::move(host), target_port);
  if (!dst) {
    logger.Debugf(texts::kRemoteFailed, dst.error());
    src->Close();
    co_return;
  }
  conn_stats->Open();
  logger.Debugf(texts::kCountedOpen, *conn_stats);
  const PipeCounts counts = co_await Pipe(src, dst.value(), std::move(pipe_output));
  conn_stats->Close();
  heap_release->Closed();
  logger.Debugf(texts::kCountedClose, *conn_stats, FormatSize(counts.sent), FormatSize(counts.received));
  if (counts.sent > 0) logger.Debugf(texts::kDataSent, counts.sent);
  if (counts.received > 0) logger.Debugf(texts::kDataReceived, counts.received);
}

}  // namespace qb::tunnel
