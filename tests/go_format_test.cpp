#include "common/go_format.h"
#include "log/outside_text.h"
#include "os/local_time.h"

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

// Sets the process's zone to UTC; returns the zone's name as time stamps show it (its C runtime
// decides on Windows, where wine's shortens it).
std::string SetTimeZoneToUtc() {
#ifdef _WIN32
  ::_putenv_s("TZ", "UTC0");  // its C runtime reads the offset after the name
  ::_tzset();
#else
  ::setenv("TZ", "UTC", 1);
  ::tzset();
#endif
  const std::string zone = ToLocalTime(0).zone;
  return zone.empty() ? "+0000" : zone;
}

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
      {"10m", minutes(10)},
      {"1h30m", hours(1) + minutes(30)},
      {"90s", seconds(90)},
      {"1.5h", minutes(90)},
      {"-1m", minutes(-1)},
      {"+5s", seconds(5)},
      {"0", Duration(0)},
      {"600ns", nanoseconds(600)},
      {"1.5ns", nanoseconds(1)},
      {"2us", microseconds(2)},
      {"2\xC2\xB5s", microseconds(2)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<int64_t>::max())},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseDuration(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.d) << c.text;
  }
}

TEST(ParseDurationTest, RejectsEverythingElse) {
  for (const char* text :
       {"", "abc", "10", "10x", "m", ".s", "1h-1m", "9223372036854775808ns", "3000000h", "1e3s", "--1s", "1 s"}) {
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

TEST(ErrorfTest, PercentWKeepsTheKindOfTheCause) {
  const Error refused = Error("ssh: unable to authenticate").WithKind(ErrorKind::kAuthenticationRefused);
  EXPECT_EQ(Errorf("Error starting CDP tunnel: %w", refused).kind(), ErrorKind::kAuthenticationRefused);
  EXPECT_EQ(Errorf("outer: %w", Errorf("inner: %w", refused)).kind(), ErrorKind::kAuthenticationRefused);
  // Only a wrapped cause passes its kind on; text that merely reads alike has none.
  EXPECT_EQ(Errorf("plain %s", refused).kind(), ErrorKind::kOther);
  EXPECT_EQ(Error("ssh: unable to authenticate").kind(), ErrorKind::kOther);
}

TEST(TimeStringTest, ShowsFractionZoneAndRunningClock) {
  const std::string utc = SetTimeZoneToUtc();
#ifndef _WIN32
  EXPECT_EQ(utc, "UTC");  // the C library's own abbreviation
#endif
  const auto wall = std::chrono::system_clock::time_point(seconds(1772613371) + milliseconds(500));
  EXPECT_EQ(TimeString(TimePoint{wall, std::nullopt}), "2026-03-04 08:36:11.5 +0000 " + utc);
  EXPECT_EQ(TimeString(TimePoint{wall - milliseconds(500), std::nullopt}), "2026-03-04 08:36:11 +0000 " + utc);
  EXPECT_EQ(TimeString(TimePoint{wall, nanoseconds(12'000'000'001)}),
            "2026-03-04 08:36:11.5 +0000 " + utc + " m=+12.000000001");

  const TimePoint now = TimePoint::Now();
  const TimePoint later = now.Add(minutes(6));
  ASSERT_TRUE(later.since_start.has_value());
  EXPECT_EQ(*later.since_start - *now.since_start, minutes(6));
  EXPECT_NE(TimeString(later).find(" m=+"), std::string::npos);
}

TEST(OutsideTextTest, EscapesControlsAndCutsLongTexts) {
  const struct {
    std::string text;
    size_t limit;
    std::string shown;
  } cases[] = {
      {"plain text, C:\\path", 100, "plain text, C:\\path"},
      {"two\nlines\r\n", 100, "two\\nlines\\r\\n"},
      {std::string("nul\0tab\tesc\x1b del\x7f", 17), 100, "nul\\x00tab\\tesc\\x1b del\\x7f"},
      {"caf\xc3\xa9", 100, "caf\xc3\xa9"},
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef\u2026 (7 bytes in all)"},
      {"a\nbcdefg", 3, "a\\nb\u2026 (8 bytes in all)"},
      // The cut goes back to the start of the character it would split.
      {"ab\xc3\xa9\xc3\xa9", 3, "ab\u2026 (6 bytes in all)"},
      {"ab\xe2\x82\xac", 4, "ab\u2026 (5 bytes in all)"},
  };
  for (const auto& c : cases) EXPECT_EQ(OutsideText(c.text, c.limit), c.shown) << c.text;
  EXPECT_EQ(EscapeControls("a\nb"), "a\\nb");
}

// The longest durations a setting can hold: adding them to a point in time holds at the end of
// the clock instead of overflowing, and they print as given.
TEST(TimePointTest, AddingTheLongestDurationsSaturates) {
  const std::string utc = SetTimeZoneToUtc();
  const struct {
    std::string setting;
    std::string text;
  } cases[] = {
      {"2562047h", "2562047h0m0s"},
      {"2562047h47m16.854775807s", "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto d = ParseDuration(c.setting);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(DurationString(*d), c.text);
    const TimePoint later = TimePoint::Now().Add(*d);
    EXPECT_EQ(later.wall.time_since_epoch(), Duration::max());
    ASSERT_TRUE(later.since_start.has_value());
    EXPECT_GE(*later.since_start, *d);  // no wrap into the past
    EXPECT_TRUE(TimeString(later).starts_with("2262-04-11 23:47:16.854775807 +0000 " + utc + " m=+92233"))
        << TimeString(later);
  }
  EXPECT_EQ(DurationString(Duration::max()), "2562047h47m16.854775807s");
  EXPECT_FALSE(ParseDuration("2562048h").has_value());

  const TimePoint start{{}, Duration(5)};
  EXPECT_EQ(start.Add(Duration::max()).since_start, Duration::max());
  EXPECT_EQ(start.Add(Duration::min()).since_start, Duration::min() + Duration(5));
  EXPECT_EQ(SaturatingAdd(Duration(-5), Duration::min()), Duration::min());
  EXPECT_EQ(SaturatingAdd(Duration(5), Duration(-7)), Duration(-2));
}

}  // namespace
}  // namespace qb
