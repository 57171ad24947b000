// The idle timer runs out a session timeout after the last restart, and not before.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/clock.h"
#include "log/writer.h"
#include "session/idle_timer.h"

namespace qb::session {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

TEST(IdleTimerTest, RunsOutATimeoutAfterTheLastRestart) {
  ManualClock clock;
  asio::io_context io;
  Logger logger(std::make_shared<StringSink>(), "client");
  IdleTimer timer(logger, io.get_executor(), seconds(10), clock);
  ASSERT_TRUE(timer.Start());
  std::optional<bool> ran_out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ran_out = co_await timer.RunOut(); }, asio::detached);
  const auto advance = [&](std::chrono::nanoseconds by) {
    clock.Advance(by);
    io.poll();
  };
  io.poll();
  advance(seconds(9));
  EXPECT_FALSE(ran_out.has_value());
  timer.Restart();  // a new proxy channel
  advance(seconds(9));
  EXPECT_FALSE(ran_out.has_value());
  advance(seconds(1));
  EXPECT_EQ(ran_out, true);
}

TEST(IdleTimerTest, NoTimeoutNoCount) {
  ManualClock clock;
  asio::io_context io;
  Logger logger(std::make_shared<StringSink>(), "client");
  IdleTimer timer(logger, io.get_executor(), Duration(0), clock);
  EXPECT_FALSE(timer.Start());
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace qb::session
