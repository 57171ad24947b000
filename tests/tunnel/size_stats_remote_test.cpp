#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "log/format_size.h"
#include "tunnel/conn_stats.h"
#include "tunnel/remote.h"

namespace qb::tunnel {
namespace {

TEST(FormatSizeTest, ThreeSignificantFiguresInStepsOfAThousand) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1, "1B"},
      {999, "999B"},
      {1000, "1KB"},
      {1001, "1KB"},
      {1005, "1KB"},  // 1.005 * 100 is just below 100.5 in double arithmetic
      {1234, "1.23KB"},
      {1500, "1.5KB"},
      {12345, "12.3KB"},
      {99949, "99.9KB"},
      {99950, "100KB"},
      {999499, "999KB"},
      {999500, "1MB"},
      {1234567, "1.23MB"},
      {std::numeric_limits<int32_t>::max(), "2.15GB"},
      {std::numeric_limits<int64_t>::max(), "9.22XB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}

TEST(ConnStatsTest, CountsNumberedAndOpenConnections) {
  ConnStats stats;
  EXPECT_EQ(stats.String(), "[0/0]");
  EXPECT_EQ(stats.New(), 1);
  stats.Open();
  EXPECT_EQ(stats.String(), "[1/1]");
  EXPECT_EQ(stats.New(), 2);
  stats.Open();
  stats.Close();
  EXPECT_EQ(stats.String(), "[1/2]");
  stats.Close();
  EXPECT_EQ(stats.String(), "[0/2]");
}

TEST(RemoteTest, TextForm) {
  const struct {
    Remote remote;
    const char* text;
  } cases[] = {
      {{"127.0.0.1", "9222", "", "", false}, "127.0.0.1:9222=>:"},
      {{"127.0.0.1", "9222", "localhost", "80", true}, "R:127.0.0.1:9222=>localhost:80"},
      {{}, ":=>:"},
      {{"", "", "", "8080", false}, ":=>:8080"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.remote.String(), c.text);
  const Remote r{"127.0.0.1", "9222", "localhost", "80", false};
  EXPECT_EQ(r.Local(), "127.0.0.1:9222");
  EXPECT_EQ(r.RemoteEnd(), "localhost:80");
}

}  // namespace
}  // namespace qb::tunnel
