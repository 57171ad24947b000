#include "log/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qb {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(DurationStringTest, MatchesTheLogForms) {
  const struct {
    Duration d;
    const char* text;
  } cases[] = {
      {minutes(6), "6m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {milliseconds(1500), "1.5s"},
      {Duration(0), "0s"},
      {milliseconds(500), "500ms"},
      {nanoseconds(600), "600ns"},
      {microseconds(1), "1\xC2\xB5s"},
      {nanoseconds(1500), "1.5\xC2\xB5s"},
      {hours(-1) - minutes(30), "-1h30m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.text) << c.d.count();
}

TEST(ParseDurationTest, AcceptsDurationTexts) {
  const struct {
    const char* text;
    Duration d;
  } cases[] = {
      {"10m", minutes(10)},           {"1h30m", hours(1) + minutes(30)},
      {"90s", seconds(90)},           {"1.5h", minutes(90)},
      {"-1m", minutes(-1)},           {"+5s", seconds(5)},
      {"0", Duration(0)},             {"600ns", nanoseconds(600)},
      {"1.5ns", nanoseconds(1)},      {"2us", microseconds(2)},
      {"2\xC2\xB5s", microseconds(2)}, {".5s", milliseconds(500)},
      {"1.s", seconds(1)},            {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.d) << c.text;
  }
}

TEST(ParseDurationTest, RejectsEverythingElse) {
  for (const char* text : {"", "abc", "10", "10x", "m", ".s", "1h-1m", "9223372036854775808ns", "3000000h",
                           "1e3s", "--1s", "1 s"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
}

TEST(SprintfTest, FormatsEachKindOfValue) {
  const Error err("dial failed");
  const uint8_t byte = 0x0a;
  const std::string text = "abc";
  struct Named {
    std::string String() const { return "127.0.0.1:9222=>:"; }
  } named;
  EXPECT_EQ(Sprintf("%s|%s|%s", text, err, named), "abc|dial failed|127.0.0.1:9222=>:");
  EXPECT_EQ(Sprintf("%d %d %d", 42, -7, uint64_t{18446744073709551615u}), "42 -7 18446744073709551615");
  EXPECT_EQ(Sprintf("%s %d", minutes(6), minutes(6)), "6m0s 360000000000");
  EXPECT_EQ(Sprintf("%02x:%02x", byte, uint8_t{0xff}), "0a:ff");
  EXPECT_EQ(Sprintf("%x %X", Bytes{std::span<const uint8_t>(&byte, 1)}, 255), "0a FF");
  EXPECT_EQ(Sprintf("100%% %v %t", true, false), "100% true false");
  EXPECT_EQ(Sprintf("[%5s|%-5s|%05d|%.2s]", "ab", "ab", -42, "abcdef"), "[   ab|ab   |-0042|ab]");
}

TEST(SprintfTest, MismatchesPrintMarkersInsteadOfMisbehaving) {
  EXPECT_EQ(Sprintf("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Sprintf("%s"), "%!s(MISSING)");
  EXPECT_EQ(Sprintf("%s %s %n", "a"), "a %!s(MISSING) %!n(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
  EXPECT_EQ(Sprintf("%z", 5), "%!z(int=5)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%w", "not an error"), "%!w(string=not an error)");
  EXPECT_EQ(Sprintf("%99999999999d", 1).size(), 1000000u);  // a width is capped, never unbounded
}

TEST(ErrorfTest, PercentWKeepsTheCause) {
  const Error cause("connection refused");
  const Error err = Errorf("Error starting CDP tunnel: %w", cause);
  EXPECT_EQ(err.text(), "Error starting CDP tunnel: connection refused");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->text(), "connection refused");

  EXPECT_EQ(Errorf("plain %s", cause).cause(), nullptr);
}

TEST(TimeStringTest, ShowsFractionZoneAndRunningClock) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto wall = std::chrono::system_clock::time_point(seconds(1772613371) + milliseconds(500));
  EXPECT_EQ(TimeString(TimePoint{wall, std::nullopt}), "2026-03-04 08:36:11.5 +0000 UTC");
  EXPECT_EQ(TimeString(TimePoint{wall - milliseconds(500), std::nullopt}), "2026-03-04 08:36:11 +0000 UTC");
  EXPECT_EQ(TimeString(TimePoint{wall, nanoseconds(12'000'000'001)}),
            "2026-03-04 08:36:11.5 +0000 UTC m=+12.000000001");

  const TimePoint now = TimePoint::Now();
  const TimePoint later = now.Add(minutes(6));
  ASSERT_TRUE(later.since_start.has_value());
  EXPECT_EQ(*later.since_start - *now.since_start, minutes(6));
  EXPECT_NE(TimeString(later).find(" m=+"), std::string::npos);
}

}  // namespace
}  // namespace qb
