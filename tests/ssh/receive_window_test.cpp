// How a channel's receive window grows: only with a measured round trip, only once a measure of
// at least one round trip is complete, only while the reader takes more than half the window
// per round trip, and never past the channel's bound or the connection's room.
#include "ssh/receive_window.h"

#include <gtest/gtest.h>

namespace qb::ssh {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReceiveWindowSizer::TimePoint;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kPlentyOfRoom = 1ull << 40;

TEST(ReceiveWindowSizer, GrowsOnlyWhenTheReaderOutpacesTheWindowPerRoundTrip) {
  struct Case {
    const char* name;
    uint64_t consumed;
    std::chrono::milliseconds elapsed;
    std::chrono::milliseconds round_trip;
    uint64_t room;
    uint32_t growth;
  };
  const Case cases[] = {
      {"a whole window in one round trip doubles it", 2 * kMiB, 50ms, 50ms, kPlentyOfRoom, 2 * kMiB},
      {"just over half a window per round trip doubles it", 11 * kMiB / 2, 250ms, 100ms, kPlentyOfRoom, 2 * kMiB},
      {"half a window per round trip is enough", 1 * kMiB, 50ms, 50ms, kPlentyOfRoom, 0},
      {"a slow reader keeps the window", 2 * kMiB, 1000ms, 50ms, kPlentyOfRoom, 0},
      {"a measure shorter than the round trip decides nothing", 2 * kMiB, 49ms, 50ms, kPlentyOfRoom, 0},
      {"no round trip measured yet", 2 * kMiB, 50ms, 0ms, kPlentyOfRoom, 0},
      {"the connection's room bounds the growth", 2 * kMiB, 50ms, 50ms, 300000, 300000},
      {"no room left", 2 * kMiB, 50ms, 50ms, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TimePoint opened{};
    ReceiveWindowSizer window(opened);
    EXPECT_EQ(window.Grow(c.consumed, opened + c.elapsed, c.round_trip, c.room), c.growth);
    EXPECT_EQ(window.size(), kChannelWindow + c.growth);
    EXPECT_EQ(window.grown(), c.growth);
  }
}

TEST(ReceiveWindowSizer, MeasuresAcrossCallsAndStopsAtTheChannelsBound) {
  const TimePoint opened{};
  ReceiveWindowSizer window(opened);
  TimePoint now = opened;
  // Quarter-window steps within one round trip add up to one measure.
  EXPECT_EQ(window.Grow(kChannelWindow / 4, now += 10ms, 40ms, kPlentyOfRoom), 0u);
  EXPECT_EQ(window.Grow(kChannelWindow / 4, now += 10ms, 40ms, kPlentyOfRoom), 0u);
  EXPECT_EQ(window.Grow(kChannelWindow / 4, now += 10ms, 40ms, kPlentyOfRoom), 0u);
  EXPECT_EQ(window.Grow(kChannelWindow / 4, now += 10ms, 40ms, kPlentyOfRoom), kChannelWindow);
  // The next measure starts afresh: what the reader took before does not count twice.
  EXPECT_EQ(window.Grow(1, now += 40ms, 40ms, kPlentyOfRoom), 0u);
  // A reader that keeps up with every size doubles it until the bound, and no further.
  for (int i = 0; i < 10; ++i) window.Grow(window.size(), now += 40ms, 40ms, kPlentyOfRoom);
  EXPECT_EQ(window.size(), kMaxChannelWindow);
  EXPECT_EQ(window.Grow(kMaxChannelWindow, now += 40ms, 40ms, kPlentyOfRoom), 0u);
}

}  // namespace
}  // namespace qb::ssh
