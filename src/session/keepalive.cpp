#include "session/keepalive.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qb::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<Error>> AwaitSilence(const Clock& clock, Duration interval, KeepalivePeer peer,
                                                   std::string_view name) {
  uint64_t heard = peer.received();
  int silent = 0;
  for (;;) {
    if (!co_await clock.Sleep(interval)) co_return std::nullopt;
    if (const uint64_t now = peer.received(); now != heard) {
      heard = now;
      silent = 0;
      continue;
    }
    if (++silent == kSilentIntervalsAllowed) {
      co_return Errorf("%s tunnel: no answer from the platform for %s", name, interval * kSilentIntervalsAllowed);
    }
    if (!peer.probe().ok()) co_return std::nullopt;
  }
}

asio::awaitable<void> KeepAlive(std::shared_ptr<ssh::Connection> connection, const Clock& clock, Duration interval,
                                const Logger& logger, std::string_view name) {
  const KeepalivePeer peer{[&connection] { return connection->packets_received(); },
                           [&connection] { return connection->SendKeepalive(); }};
  auto first = co_await (AwaitSilence(clock, interval, peer, name) || connection->Wait());
  if (first.index() != 0) co_return;
  const std::optional<Error>& silence = std::get<0>(first);
  if (!silence) co_return;
  logger.Infof("%s", silence->text());
  connection->Abandon(*silence);
}

}  // namespace qb::session
