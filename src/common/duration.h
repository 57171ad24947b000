// Durations in the text forms users see in logs and write in the settings file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

using Duration = std::chrono::nanoseconds;

// 6m0s, 1m30s, 1.5s, 500ms, 600ns, 0s: hours, minutes and seconds, or one sub-second unit.
std::string DurationString(Duration d);

// Parses a signed sequence of decimal numbers with units ns, us, µs, ms, s, m, h ("1h30m",
// "-1.5s"); nothing on any other text or on overflow.
std::optional<Duration> ParseDuration(std::string_view text);

// a + b, held at the largest or the smallest Duration instead of overflowing: a setting may ask
// for 292 years.
Duration SaturatingAdd(Duration a, Duration b);

}  // namespace qb
