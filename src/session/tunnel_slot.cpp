#include "session/tunnel_slot.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/no_throw.h"

namespace qb::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

std::shared_ptr<ssh::Connection> TunnelSlot::get() const {
  std::lock_guard lock(mu_);
  return connection_;
}

void TunnelSlot::Up(std::shared_ptr<ssh::Connection> connection) {
  {
    std::lock_guard lock(mu_);
    connection_ = std::move(connection);
  }
  wake_.cancel();
}

void TunnelSlot::Down() {
  std::lock_guard lock(mu_);
  connection_.reset();
}

void TunnelSlot::GiveUp() {
  given_up_ = true;
  wake_.cancel();
}

asio::awaitable<std::shared_ptr<ssh::Connection>> TunnelSlot::WaitUp(const Clock& clock, Duration limit) {
  const auto deadline = clock.Now() + limit;
  for (;;) {
    if (auto connection = get()) co_return connection;
    const Duration left = deadline - clock.Now();
    if (given_up() || left <= Duration(0)) co_return nullptr;
    auto woken = co_await (clock.Sleep(left) || wake_.async_wait(kNoThrow));
    if (woken.index() == 0) co_return get();
  }
}

}  // namespace qb::session
