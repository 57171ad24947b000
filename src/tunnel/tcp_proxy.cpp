#include "tunnel/tcp_proxy.h"

#include "net/log_if_thrown.h"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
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
using namespace asio::experimental::awaitable_operators;

// The IPv4 address to listen on: a dotted address, "localhost", or empty for every interface.
Result<tcp::endpoint> ListenEndpoint(const std::string& host, const std::string& port) {
  uint16_t number = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || parsed.ec != std::errc() || parsed.ptr != port.data() + port.size()) {
    return Error(Sprintf("invalid port %s", port));
  }
  if (host.empty()) return tcp::endpoint(asio::ip::address_v4::any(), number);
  if (host == "localhost") return tcp::endpoint(asio::ip::address_v4::loopback(), number);
  error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec) return Error(Sprintf("not an IPv4 address: %s", host));
  return tcp::endpoint(address, number);
}

Result<std::shared_ptr<net::IoContextAcceptor>> Listen(asio::any_io_executor executor, const std::string& host,
                                                       const std::string& port) {
  const std::string address = host + ":" + port;
  auto endpoint = ListenEndpoint(host, port);
  if (!endpoint) return Errorf("listen tcp4 %s: %w", address, endpoint.error());
  asio::io_context* io = net::IoContextOf(executor);
  if (io == nullptr) return Errorf("listen tcp4 %s: not on an io_context", address);
  auto listener = std::make_shared<net::IoContextAcceptor>(*io);
  error_code ec;
  const auto fail = [&](const char* step) { return Errorf("listen tcp4 %s: %s: %s", address, step, ec.message()); };
  listener->open(tcp::v4(), ec);
  if (ec) return fail("socket");
  listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  listener->bind(*endpoint, ec);
  if (ec) return fail("bind");
  listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  return listener;
}

// Errors that pass once descriptors or memory are free again, or that concern only the one
// connection that went away before it was accepted: the listener stays and accepts again.
bool IsTemporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::connection_aborted;
}

constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(50);
constexpr auto kLongestAcceptBackoff = std::chrono::milliseconds(500);

}  // namespace

std::shared_ptr<TcpProxy> TcpProxy::Create(const Logger& logger, CurrentChannelOpener channel_opener, int index,
                                           Remote remote, OutputHook pipe_output) {
  Logger own = logger.Fork(texts::kListenerPrefix, index + 1, remote);
  return std::shared_ptr<TcpProxy>(
      new TcpProxy(std::move(own), std::move(channel_opener), index + 1, std::move(remote), std::move(pipe_output)));
}

TcpProxy::TcpProxy(Logger logger, CurrentChannelOpener channel_opener, int id, Remote remote, OutputHook pipe_output)
    : logger_(std::move(logger)),
      channel_opener_(std::move(channel_opener)),
      id_(id),
      remote_(std::move(remote)),
      pipe_output_(std::move(pipe_output)) {}

Result<> TcpProxy::Start(std::shared_ptr<SessionContext> ctx) {
  logger_.Debugf(texts::kStartingListener, remote_);
  auto listener = Listen(ctx->get_executor(), remote_.local_host, remote_.local_port);
  if (!listener) return Error(Sprintf("%s: %s", logger_.Prefix(), listener.error()));
  asio::co_spawn(ctx->get_executor(), AcceptLoop(shared_from_this(), std::move(listener.value()), ctx),
                 net::LogIfThrown(logger_.Prefix() + " accept loop"));
  return Ok();
}

asio::awaitable<void> TcpProxy::AcceptLoop(std::shared_ptr<TcpProxy> self,
                                           std::shared_ptr<net::IoContextAcceptor> listener,
                                           std::shared_ptr<SessionContext> ctx) {
  logger_.Debugf(texts::kListening);
  // Fired (cancelled) when the loop ends, so that the watcher ends with it.
  auto loop_ended =
      std::make_shared<asio::steady_timer>(listener->get_executor(), asio::steady_timer::time_point::max());
  auto watcher = [](std::shared_ptr<TcpProxy> proxy, std::shared_ptr<net::IoContextAcceptor> watched,
                    std::shared_ptr<SessionContext> context,
                    std::shared_ptr<asio::steady_timer> ended) -> asio::awaitable<void> {
    const auto first = co_await (context->Wait() || ended->async_wait(kNoThrow));
    if (first.index() == 0) {
      error_code ignored;
      watched->close(ignored);
      proxy->logger_.Debugf(texts::kListenerContextDone);
    }
  };
  asio::co_spawn(listener->get_executor(), watcher(self, listener, ctx, loop_ended),
                 net::LogIfThrown(logger_.Prefix() + " listener watcher"));

  asio::steady_timer backoff_timer(listener->get_executor());
  std::chrono::milliseconds backoff{0};  // zero outside a burst of temporary errors
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(kNoThrow);
    if (ec && !ctx->done() && IsTemporaryAcceptError(ec)) {
      // One line per burst: a full descriptor table would otherwise flood the log.
      if (backoff.count() == 0) logger_.Infof("Accept error: %s, accepting again shortly", ec.message());
      backoff = backoff.count() == 0 ? kFirstAcceptBackoff : std::min(backoff * 2, kLongestAcceptBackoff);
      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(kNoThrow);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (ec) {
      if (ctx->done()) {
        logger_.Debugf(texts::kListenerClosed);
      } else {
        logger_.Infof(texts::kAcceptError, ec.message());
      }
      break;
    }
    asio::co_spawn(listener->get_executor(), HandleConnection(self, std::move(socket)),
                   net::LogIfThrown(logger_.Prefix() + " connection"));
  }
  // A listener that no longer accepts would leave clients hanging in its backlog: close it.
  error_code ignored;
  listener->close(ignored);
  loop_ended->cancel();
}

asio::awaitable<void> TcpProxy::HandleConnection(std::shared_ptr<TcpProxy> /*self*/, net::IoContextSocket socket) {
  auto src = std::make_shared<net::TcpStream>(std::move(socket));
  const int number = count_.fetch_add(1) + 1;
  const Logger l = logger_.Fork(texts::kListenerConnectionPrefix, number);
  l.Debugf(texts::kConnectionOpen);
  std::shared_ptr<ChannelOpener> opener = channel_opener_ ? channel_opener_() : nullptr;
  if (!opener) {
    l.Debugf(texts::kNoRemoteConnection);
    src->Close();
    co_return;
  }
  l.Debugf(texts::kGettingChannel);
  auto channel = co_await opener->OpenChannel("quorbit-connect", "");
  l.Debugf(texts::kGotChannel);
  if (!channel) {
    l.Infof(texts::kStreamError, channel.error());
    src->Close();
    co_return;
  }
  const PipeCounts counts = co_await Pipe(src, channel.value(), pipe_output_);
  l.Debugf(texts::kConnectionClosed, FormatSize(counts.sent), FormatSize(counts.received));
  src->Close();
}

}  // namespace qb::tunnel
