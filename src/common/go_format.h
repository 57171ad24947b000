// Formatting with Go's fmt verbs: the log lines and error texts are Go format strings and must
// print exactly as Go prints them. The one formatter behind every log line, error text and prefix.
//
// Directives: %s %v %d %x %X %t %w %% with the flags "-+ 0#", a width and a precision
// ("%02x", "%-8s"). Arguments carry their type, so a directive that does not fit its argument,
// a missing argument or a surplus one prints a visible marker ("%!d(string=abc)",
// "%!s(MISSING)", "%!(EXTRA int=5)") instead of misbehaving: some formats come from outside.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace qb {

// A point in time. `since_start` holds the running clock's reading (time since the process
// started) when the point was taken from the running clock; its text then ends in " m=+S.NNNNNNNNN".
// The wall time counts nanoseconds on every system, whatever its clock's own tick.
struct TimePoint {
  std::chrono::time_point<std::chrono::system_clock, Duration> wall;
  std::optional<Duration> since_start;

  static TimePoint Now();
  TimePoint Add(Duration d) const;
};

// "2026-03-04 08:36:11.5 +0100 CET m=+12.000000001": local date, time with the fraction that is
// needed, zone offset and abbreviation.
std::string TimeString(const TimePoint& t);

// Raw bytes that print as text with "%s" and as hexadecimal with "%x".
struct Bytes {
  std::span<const uint8_t> data;
};

// A value with a text form of its own prints that form with "%s" and "%v".
template <class T>
concept HasTextForm = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kBool, kFloat, kDuration, kTime, kError, kBytes, kTextForm };

  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}      // NOLINT: implicit by design
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}    // NOLINT
  FormatArg(const char* v) : kind_(Kind::kText), text_(v ? v : "") {}  // NOLINT
  FormatArg(bool v) : kind_(Kind::kBool), unsigned_(v) {}              // NOLINT
  template <std::signed_integral T>
  FormatArg(T v) : kind_(Kind::kSigned), signed_(v) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : kind_(Kind::kUnsigned), unsigned_(v) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::kFloat), float_(v) {}                                    // NOLINT
  FormatArg(Duration v) : kind_(Kind::kDuration), signed_(v.count()) {}                      // NOLINT
  FormatArg(const TimePoint& v) : kind_(Kind::kTime), time_(&v) {}                           // NOLINT
  FormatArg(const Error& v) : kind_(Kind::kError), error_(&v) {}                             // NOLINT
  FormatArg(const Bytes& v) : kind_(Kind::kBytes), bytes_(v.data) {}                         // NOLINT
  template <HasTextForm T>
  FormatArg(const T& v)  // NOLINT
      : kind_(Kind::kTextForm),
        object_(&v),
        text_form_([](const void* o) -> std::string { return static_cast<const T*>(o)->String(); }) {}

  Kind kind() const { return kind_; }
  const Error* error() const { return kind_ == Kind::kError ? error_ : nullptr; }

 private:
  friend class Formatter;

  Kind kind_;
  std::string_view text_;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  double float_ = 0;
  const TimePoint* time_ = nullptr;
  const Error* error_ = nullptr;
  std::span<const uint8_t> bytes_;
  const void* object_ = nullptr;
  std::string (*text_form_)(const void*) = nullptr;
};

// Formats `format` with `args`. When `wrapped` is given, it receives the error that the first
// "%w" consumed, or nullptr.
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args, const Error** wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return FormatArgs(format, list);
}

// An error whose text is the formatted message; a "%w" makes it keep that argument as its cause.
Error MakeError(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return MakeError(format, list);
}

}  // namespace qb
