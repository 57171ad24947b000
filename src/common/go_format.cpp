#include "common/go_format.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "common/ascii.h"
#include "os/local_time.h"

namespace qb {
namespace {

// The running clock's reading at start-up, so that "m=" shows the seconds since the process began.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

// Widths and precisions beyond this are cut: formats may come from outside.
constexpr int kMaxWidth = 1'000'000;

struct Spec {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  int width = -1;
  int precision = -1;
};

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Cuts s after `runes` characters (UTF-8).
std::string_view TruncateRunes(std::string_view s, size_t runes) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == runes) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

void Pad(std::string& out, std::string_view body, const Spec& spec, bool zero_allowed) {
  const size_t len = RuneCount(body);
  const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  if (len >= width) {
    out.append(body);
    return;
  }
  const size_t fill = width - len;
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && zero_allowed) {
    // Zeros go after the sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

void AppendText(std::string& out, std::string_view text, const Spec& spec) {
  if (spec.precision >= 0) text = TruncateRunes(text, static_cast<size_t>(spec.precision));
  Pad(out, text, spec, true);
}

void AppendInteger(std::string& out, bool negative, uint64_t magnitude, int base, bool upper, const Spec& spec) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude, base);
  std::string body;
  if (negative) {
    body += '-';
  } else if (spec.plus) {
    body += '+';
  } else if (spec.space) {
    body += ' ';
  }
  if (spec.sharp && base == 16) body += upper ? "0X" : "0x";
  std::string_view d(digits, static_cast<size_t>(end - digits));
  if (spec.precision == 0 && magnitude == 0) d = {};
  if (spec.precision > 0 && d.size() < static_cast<size_t>(spec.precision)) {
    body.append(static_cast<size_t>(spec.precision) - d.size(), '0');
  }
  for (const char c : d) body += upper ? AsciiUpper(c) : c;
  Pad(out, body, spec, spec.precision < 0);
}

void AppendSigned(std::string& out, int64_t v, int base, bool upper, const Spec& spec) {
  const uint64_t magnitude = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  AppendInteger(out, v < 0, magnitude, base, upper, spec);
}

std::string HexOf(std::string_view bytes, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return hex;
}

std::string FloatText(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

std::string_view KindName(FormatArg::Kind kind) {
  switch (kind) {
    case FormatArg::Kind::kText: return "string";
    case FormatArg::Kind::kSigned: return "int";
    case FormatArg::Kind::kUnsigned: return "uint";
    case FormatArg::Kind::kBool: return "bool";
    case FormatArg::Kind::kFloat: return "float64";
    case FormatArg::Kind::kDuration: return "duration";
    case FormatArg::Kind::kTime: return "time";
    case FormatArg::Kind::kError: return "error";
    case FormatArg::Kind::kBytes: return "bytes";
    case FormatArg::Kind::kTextForm: return "value";
  }
  return "?";
}

}  // namespace

class Formatter {
 public:
  // The argument's text for "%s" and "%v", or nothing when it has none.
  static std::optional<std::string> Text(const FormatArg& a) {
    switch (a.kind_) {
      case FormatArg::Kind::kText: return std::string(a.text_);
      case FormatArg::Kind::kError: return a.error_->text();
      case FormatArg::Kind::kBytes: return std::string(reinterpret_cast<const char*>(a.bytes_.data()), a.bytes_.size());
      case FormatArg::Kind::kTextForm: return a.text_form_(a.object_);
      case FormatArg::Kind::kDuration: return DurationString(Duration(a.signed_));
      case FormatArg::Kind::kTime: return TimeString(*a.time_);
      default: return std::nullopt;
    }
  }

  static std::string Plain(const FormatArg& a) {
    switch (a.kind_) {
      case FormatArg::Kind::kSigned: return std::to_string(a.signed_);
      case FormatArg::Kind::kUnsigned: return std::to_string(a.unsigned_);
      case FormatArg::Kind::kBool: return a.unsigned_ ? "true" : "false";
      case FormatArg::Kind::kFloat: return FloatText(a.float_);
      default: return Text(a).value_or("");
    }
  }

  static void BadVerb(std::string& out, std::string_view verb, const FormatArg& a) {
    out += "%!";
    out += verb;
    out += '(';
    out += KindName(a.kind_);
    out += '=';
    out += Plain(a);
    out += ')';
  }

  static void Apply(std::string& out, char verb, std::string_view verb_text, const Spec& spec, const FormatArg& a) {
    using K = FormatArg::Kind;
    switch (verb) {
      case 's':
      case 'w':
        if (verb == 'w' && a.kind_ != K::kError) break;
        if (auto text = Text(a)) return AppendText(out, *text, spec);
        break;
      case 'v':
        if (a.kind_ == K::kSigned || a.kind_ == K::kDuration) {
          if (a.kind_ == K::kDuration) return AppendText(out, *Text(a), spec);
          return AppendSigned(out, a.signed_, 10, false, spec);
        }
        if (a.kind_ == K::kUnsigned) return AppendInteger(out, false, a.unsigned_, 10, false, spec);
        return AppendText(out, Plain(a), spec);
      case 'd':
        if (a.kind_ == K::kSigned || a.kind_ == K::kDuration) return AppendSigned(out, a.signed_, 10, false, spec);
        if (a.kind_ == K::kUnsigned) return AppendInteger(out, false, a.unsigned_, 10, false, spec);
        break;
      case 'x':
      case 'X':
        if (a.kind_ == K::kSigned || a.kind_ == K::kDuration)
          return AppendSigned(out, a.signed_, 16, verb == 'X', spec);
        if (a.kind_ == K::kUnsigned) return AppendInteger(out, false, a.unsigned_, 16, verb == 'X', spec);
        if (a.kind_ != K::kDuration && a.kind_ != K::kTime) {
          if (auto text = Text(a)) return AppendText(out, HexOf(*text, verb == 'X'), spec);
        }
        break;
      case 't':
        if (a.kind_ == K::kBool) return AppendText(out, Plain(a), spec);
        break;
      default: break;
    }
    BadVerb(out, verb_text, a);
  }
};

std::string FormatArgs(std::string_view format, std::span<const FormatArg> args, const Error** wrapped) {
  if (wrapped) *wrapped = nullptr;
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next_arg = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;

    Spec spec;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-')
        spec.minus = true;
      else if (c == '+')
        spec.plus = true;
      else if (c == ' ')
        spec.space = true;
      else if (c == '0')
        spec.zero = true;
      else if (c == '#')
        spec.sharp = true;
      else
        break;
    }
    auto read_number = [&]() {
      int n = -1;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        n = (n < 0 ? 0 : n);
        n = std::min(n * 10 + (format[i] - '0'), kMaxWidth);
        ++i;
      }
      return n;
    };
    spec.width = read_number();
    if (i < format.size() && format[i] == '.') {
      ++i;
      spec.precision = read_number();
      if (spec.precision < 0) spec.precision = 0;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A verb is one character; a multi-byte one is taken whole for the marker.
    size_t verb_len = 1;
    const auto lead = static_cast<unsigned char>(format[i]);
    if (lead >= 0xC0) {
      while (i + verb_len < format.size() && (static_cast<unsigned char>(format[i + verb_len]) & 0xC0) == 0x80 &&
             verb_len < 4) {
        ++verb_len;
      }
    }
    const std::string_view verb_text = format.substr(i, verb_len);
    const char verb = format[i];
    i += verb_len;

    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next_arg >= args.size()) {
      out += "%!";
      out += verb_text;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next_arg++];
    if (verb == 'w' && wrapped && !*wrapped && arg.error()) *wrapped = arg.error();
    Formatter::Apply(out, verb, verb_text, spec, arg);
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next_arg; k < args.size(); ++k) {
      if (k > next_arg) out += ", ";
      out += KindName(args[k].kind());
      out += '=';
      out += Formatter::Plain(args[k]);
    }
    out += ')';
  }
  return out;
}

Error MakeError(std::string_view format, std::span<const FormatArg> args) {
  const Error* wrapped = nullptr;
  std::string text = FormatArgs(format, args, &wrapped);
  if (wrapped) return Error(std::move(text), *wrapped);
  return Error(std::move(text));
}

TimePoint TimePoint::Now() {
  return TimePoint{std::chrono::system_clock::now(), std::chrono::steady_clock::now() - kProcessStart};
}

TimePoint TimePoint::Add(Duration d) const {
  TimePoint t{decltype(wall)(SaturatingAdd(wall.time_since_epoch(), d)), since_start};
  if (t.since_start) t.since_start = SaturatingAdd(*t.since_start, d);
  return t;
}

std::string TimeString(const TimePoint& t) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(t.wall.time_since_epoch()).count();
  int64_t seconds = since_epoch / 1'000'000'000;
  int64_t nanos = since_epoch % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  const auto as_time_t = static_cast<time_t>(seconds);
  const LocalTime local = ToLocalTime(as_time_t);

  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local.fields);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  const long offset_minutes = local.utc_offset_seconds / 60;
  const long abs_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(buf, sizeof buf, " %c%02ld%02ld ", offset_minutes < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
  out += buf;
  if (!local.zone.empty()) {
    out += local.zone;
  } else {
    out += std::string_view(buf + 1, 5);
  }
  if (t.since_start) {
    const int64_t m = t.since_start->count();
    const uint64_t mag = m < 0 ? ~static_cast<uint64_t>(m) + 1 : static_cast<uint64_t>(m);
    std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", m < 0 ? '-' : '+',
                  static_cast<unsigned long long>(mag / 1'000'000'000),
                  static_cast<unsigned long long>(mag % 1'000'000'000));
    out += buf;
  }
  return out;
}

}  // namespace qb
