// The manual clock wakes its sleepers and timers when the test moves the time, and only then.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/io_context.hpp>

#include "common/clock.h"

namespace qb {
namespace {

using std::chrono::seconds;
constexpr auto kBound = std::chrono::seconds(30);

TEST(ManualClockTest, SleepersWakeAtTheirDeadlineOrOnStop) {
  ManualClock clock;
  StopSource stop;
  auto until_deadline = std::async(std::launch::async, [&] { return clock.SleepFor(seconds(10), StopToken()); });
  auto until_stop = std::async(std::launch::async, [&] { return clock.SleepFor(seconds(10), stop.token()); });
  ASSERT_TRUE(clock.AwaitWaiters(2, kBound));
  clock.Advance(seconds(9));
  EXPECT_EQ(clock.Waiters(), 2u);
  stop.RequestStop();
  EXPECT_TRUE(until_stop.get());
  clock.Advance(seconds(1));
  EXPECT_FALSE(until_deadline.get());
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ManualClockTest, TimersCompleteAtTheDeadlineAndAbortOnANewOne) {
  ManualClock clock;
  boost::asio::io_context io;
  auto timer = clock.MakeTimer(io.get_executor());
  std::vector<boost::system::error_code> results;
  const auto wait = [&] { timer->AsyncWait([&](boost::system::error_code ec) { results.push_back(ec); }); };
  // Runs what is due; the loop may have stopped when it last ran out of work.
  const auto poll = [&] {
    io.restart();
    io.poll();
  };

  timer->ExpiresAfter(seconds(5));
  wait();
  timer->ExpiresAfter(seconds(5));  // as a restart does: the wait in progress is aborted
  wait();
  clock.Advance(seconds(4));
  poll();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0], boost::asio::error::operation_aborted);
  clock.Advance(seconds(1));
  poll();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[1]);

  timer->ExpiresAfter(seconds(5));
  wait();
  timer->Cancel();
  clock.Advance(seconds(5));
  poll();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2], boost::asio::error::operation_aborted);
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace qb
