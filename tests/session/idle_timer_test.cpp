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

// A timer on a loop that the test runs, following a clock that the test moves.
struct TimerRig {
  explicit TimerRig(Duration timeout) : timer(logger, io.get_executor(), timeout, clock) {}

  ManualClock clock;
  asio::io_context io;
  Logger logger{std::make_shared<StringSink>(), "client"};
  IdleTimer timer;
};

TEST(IdleTimerTest, RunsOutATimeoutAfterTheLastRestart) {
  TimerRig rig(seconds(10));
  ASSERT_TRUE(rig.timer.Start());
  std::optional<bool> ran_out;
  asio::co_spawn(
      rig.io, [&]() -> asio::awaitable<void> { ran_out = co_await rig.timer.RunOut(); }, asio::detached);
  const auto advance = [&](std::chrono::nanoseconds by) {
    rig.clock.Advance(by);
    rig.io.poll();
  };
  rig.io.poll();
  advance(seconds(9));
  EXPECT_FALSE(ran_out.has_value());
  rig.timer.Restart();  // a new proxy channel
  advance(seconds(9));
  EXPECT_FALSE(ran_out.has_value());
  advance(seconds(1));
  EXPECT_EQ(ran_out, true);
}

TEST(IdleTimerTest, NoTimeoutNoCount) {
  TimerRig rig(Duration(0));
  EXPECT_FALSE(rig.timer.Start());
  EXPECT_EQ(rig.clock.Waiters(), 0u);
}

}  // namespace
}  // namespace qb::session
