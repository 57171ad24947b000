// The manual clock wakes its sleepers and timers when the test moves the time, and only then.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/clock.h"
#include "common/no_throw.h"

namespace qb {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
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

// A coroutine's sleep: due at its deadline, at once when not positive, and over when it loses a
// race; a loop that ends while a coroutine sleeps takes the coroutine with it.
TEST(ManualClockTest, CoroutinesSleepUntilTheDeadlineUnlessTheyLoseARace) {
  ManualClock clock;
  std::optional<bool> due;
  std::optional<bool> at_once;
  std::optional<size_t> race_won_by;
  {
    asio::io_context io;
    asio::steady_timer rival(io, asio::steady_timer::time_point::max());
    const auto spawn = [&io](auto task) { asio::co_spawn(io, std::move(task), asio::detached); };
    spawn([&]() -> asio::awaitable<void> { due = co_await clock.Sleep(seconds(10)); });
    spawn([&]() -> asio::awaitable<void> { at_once = co_await clock.Sleep(seconds(0)); });
    spawn([&]() -> asio::awaitable<void> {
      const auto first = co_await (clock.Sleep(seconds(10)) || rival.async_wait(kNoThrow));
      race_won_by = first.index();
    });
    spawn([&]() -> asio::awaitable<void> {
      co_await clock.Sleep(std::chrono::hours(1));
      ADD_FAILURE() << "woke although the time never came";
    });
    io.poll();
    EXPECT_EQ(at_once, true);
    EXPECT_EQ(clock.Waiters(), 3u);
    rival.cancel();
    io.poll();
    EXPECT_EQ(race_won_by, 1u);
    EXPECT_EQ(clock.Waiters(), 2u);  // the loser waits no more
    clock.Advance(seconds(9));
    io.poll();
    EXPECT_FALSE(due.has_value());
    clock.Advance(seconds(1));
    io.poll();
    EXPECT_EQ(due, true);
  }
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace qb
