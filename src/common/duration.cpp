#include "common/duration.h"

#include <cstdint>
#include <limits>

namespace qb {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Writes the decimal fraction of v with prec digits into the end of buf, dropping trailing
// zeros; returns the new start and v without those digits.
size_t WriteFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t WriteInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string DurationString(Duration d) {
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool negative = n < 0;
  if (negative) u = ~u + 1;

  if (u < 1'000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // µ in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = WriteFraction(buf, w, u, prec);
    w = WriteInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = WriteFraction(buf, w, u, 9);
    w = WriteInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = WriteInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = WriteInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint64_t> UnitScale(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace

std::optional<Duration> ParseDuration(std::string_view s) {
  uint64_t total = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;

  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return std::nullopt;

    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return std::nullopt;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return std::nullopt;
    }
    const bool before_point = i > 0;
    s.remove_prefix(i);

    uint64_t fraction = 0;
    double scale = 1;
    bool after_point = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      after_point = i > 0;
      s.remove_prefix(i);
    }
    if (!before_point && !after_point) return std::nullopt;

    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) ++i;
    if (i == 0) return std::nullopt;
    const auto unit = UnitScale(s.substr(0, i));
    if (!unit) return std::nullopt;
    s.remove_prefix(i);

    if (whole > kMaxMagnitude / *unit) return std::nullopt;
    whole *= *unit;
    if (fraction > 0) {
      // Double precision keeps fractions of hours exact to the nanosecond.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) * (static_cast<double>(*unit) / scale));
      if (whole > kMaxMagnitude) return std::nullopt;
    }
    total += whole;
    if (total > kMaxMagnitude) return std::nullopt;
  }
  if (negative) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

Duration SaturatingAdd(Duration a, Duration b) {
  using Rep = Duration::rep;
  if (b.count() > 0 && a.count() > std::numeric_limits<Rep>::max() - b.count()) return Duration::max();
  if (b.count() < 0 && a.count() < std::numeric_limits<Rep>::min() - b.count()) return Duration::min();
  return a + b;
}

}  // namespace qb
