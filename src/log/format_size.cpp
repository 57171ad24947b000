#include "log/format_size.h"

#include <array>
#include <charconv>
#include <cmath>

namespace qb {

std::string FormatSize(int64_t n) {
  static constexpr std::array<const char*, 7> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "XB"};
  double f = static_cast<double>(n);
  size_t unit = 0;
  while (unit + 1 < kUnits.size() && f >= 1000) {
    f /= 1000;
    ++unit;
  }
  // Rounded in double arithmetic on purpose: 1005 bytes reads 1KB because 1.005 * 100 falls
  // just below 100.5.
  double r = 0;
  if (f == 0) {
    r = 0;
  } else if (f < 10) {
    r = std::floor(f * 100 + 0.5) / 100;
  } else if (f < 100) {
    r = std::floor(f * 10 + 0.5) / 10;
  } else {
    r = std::floor(f + 0.5);
  }
  if (r == 1000 && unit + 1 < kUnits.size()) return std::string("1") + kUnits[unit + 1];
  // The shortest text that reads back as the same double, never with an exponent.
  std::array<char, 32> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), r, std::chars_format::fixed);
  return std::string(text.data(), written.ptr) + kUnits[unit];
}

}  // namespace qb
