#include "net/coroutine_clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/no_throw.h"

namespace qb::net {

boost::asio::awaitable<bool> SteadyCoroutineClock::Sleep(Duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(kNoThrow);
  co_return !ec;
}

}  // namespace qb::net
