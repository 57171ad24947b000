#include "launcher/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <yaml-cpp/yaml.h>

#include "common/ascii.h"
#include "common/go_format.h"
#include "common/texts.h"
#include "os/system.h"

namespace qb {
namespace {

// Far above any real settings file; a bigger one, or a device or FIFO, is refused.
constexpr size_t kSettingsFileLimit = 1 << 20;

bool OneOf(std::string_view s, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), s) != options.end();
}

// YAML allows tab, line ends and printable Unicode only, in valid UTF-8.
bool IsYamlText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    uint32_t cp = 0;
    size_t len = 0;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    const bool printable = cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 ||
                           (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
    if (!printable) return false;
    i += len;
  }
  return true;
}

// An integer literal: optional sign, then decimal, 0x hexadecimal, 0o or leading-0 octal, or 0b
// binary digits, with "_" allowed between digits.
std::optional<SettingValue> ParseIntegerLiteral(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::string digits;
  for (const char c : s) {
    if (c != '_') digits += c;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;

  SettingValue v;
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    v.type = SettingValue::Type::kInt;
    v.integer = static_cast<int64_t>(~magnitude + 1);
  } else if (magnitude <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    v.type = SettingValue::Type::kInt;
    v.integer = static_cast<int64_t>(magnitude);
  } else {
    v.type = SettingValue::Type::kUint;
    v.unsigned_integer = magnitude;
  }
  return v;
}

// A floating-point literal: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, or .inf and .nan.
std::optional<double> ParseFloatLiteral(std::string_view s) {
  if (OneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})) return std::numeric_limits<double>::infinity();
  if (OneOf(s, {"-.inf", "-.Inf", "-.INF"})) return -std::numeric_limits<double>::infinity();
  if (OneOf(s, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();

  size_t i = 0;
  auto digits = [&]() {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return std::nullopt;
  } else {
    if (digits() == 0) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // The grammar above is checked, so the C library reads exactly this text; the bridge never
  // changes the C locale, whose decimal point is ".". Beyond the double range a number is
  // infinite, below it zero, as strtod gives them.
  const std::string number(s);
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size()) return std::nullopt;
  return value;
}

SettingValue FromNode(const YAML::Node& node) {
  SettingValue v;
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined: return v;
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: v.type = SettingValue::Type::kCollection; return v;
    case YAML::NodeType::Scalar: break;
  }
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    v.type = SettingValue::Type::kString;
    v.text = node.Scalar();
    return v;
  }
  return ResolvePlainScalar(node.Scalar());
}

std::string InDirectory(const std::string& dir, std::string_view name) {
  return (dir.ends_with('/') ? dir : dir + "/") + std::string(name);
}

std::string FloatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, end);
}

}  // namespace

SettingValue ResolvePlainScalar(std::string_view s) {
  SettingValue v;
  if (OneOf(s, {"", "~", "null", "Null", "NULL"})) return v;
  if (OneOf(s, {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"})) {
    v.type = SettingValue::Type::kBool;
    v.boolean = true;
    return v;
  }
  if (OneOf(s, {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"})) {
    v.type = SettingValue::Type::kBool;
    return v;
  }
  if (auto integer = ParseIntegerLiteral(s)) return *integer;
  if (auto floating = ParseFloatLiteral(s)) {
    v.type = SettingValue::Type::kFloat;
    v.floating = *floating;
    return v;
  }
  v.type = SettingValue::Type::kString;
  v.text = std::string(s);
  return v;
}

Result<Settings> Settings::Parse(std::string_view content) {
  if (!IsYamlText(content)) return Error("not YAML text");
  YAML::Node root;
  try {
    root = YAML::Load(std::string(content));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Error(e.msg);
    return Error(Sprintf("line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  Settings settings;
  if (root.IsNull() || !root.IsDefined()) return settings;
  if (!root.IsMap()) return Error("the top level is not a mapping");
  try {
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) return Error("a key is not a scalar");
      settings.values_[AsciiLower(entry.first.Scalar())] = FromNode(entry.second);
    }
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return settings;
}

const SettingValue& Settings::Value(std::string_view key) const {
  static const SettingValue kMissing;
  const auto it = values_.find(AsciiLower(key));
  return it == values_.end() ? kMissing : it->second;
}

std::vector<std::string> Settings::Keys() const {
  std::vector<std::string> keys;
  for (const auto& entry : values_) keys.push_back(entry.first);
  return keys;
}

std::string AsText(const SettingValue& v) {
  switch (v.type) {
    case SettingValue::Type::kString: return v.text;
    case SettingValue::Type::kInt: return std::to_string(v.integer);
    case SettingValue::Type::kUint: return std::to_string(v.unsigned_integer);
    case SettingValue::Type::kFloat: return FloatText(v.floating);
    case SettingValue::Type::kBool: return v.boolean ? "true" : "false";
    case SettingValue::Type::kNull:
    case SettingValue::Type::kCollection: return "";
  }
  return "";
}

bool AsBoolean(const SettingValue& v) {
  switch (v.type) {
    case SettingValue::Type::kBool: return v.boolean;
    case SettingValue::Type::kInt: return v.integer != 0;
    case SettingValue::Type::kUint: return v.unsigned_integer != 0;
    case SettingValue::Type::kString: return OneOf(v.text, {"1", "t", "T", "TRUE", "true", "True"});
    default: return false;
  }
}

Duration AsDuration(const SettingValue& v) {
  switch (v.type) {
    case SettingValue::Type::kInt: return Duration(v.integer);
    case SettingValue::Type::kUint: return Duration(static_cast<int64_t>(v.unsigned_integer));
    case SettingValue::Type::kFloat: {
      // Out of range (and NaN) has no duration.
      const double f = std::trunc(v.floating);
      if (!(f >= -9.2233720368547758e18 && f < 9.2233720368547758e18)) return Duration(0);
      return Duration(static_cast<int64_t>(f));
    }
    case SettingValue::Type::kString: {
      const bool has_unit =
          v.text.find_first_of("nsumh") != std::string::npos || v.text.find("\xC2\xB5") != std::string::npos;
      const auto parsed = ParseDuration(has_unit ? v.text : v.text + "ns");
      return parsed.value_or(Duration(0));
    }
    default: return Duration(0);
  }
}

std::string Settings::Text(std::string_view key) const { return AsText(Value(key)); }
bool Settings::Boolean(std::string_view key) const { return AsBoolean(Value(key)); }
Duration Settings::DurationOf(std::string_view key) const { return AsDuration(Value(key)); }

std::vector<std::string> SettingsSearchDirectories(const std::string& home, const std::string& working_dir) {
  std::vector<std::string> candidates;
  if (!home.empty()) {
    candidates.push_back(home + "/.quorbit");
    candidates.push_back(home);
  }
  candidates.push_back(working_dir);
  std::vector<std::string> directories;
  for (const auto& candidate : candidates) {
    std::filesystem::path path = PathFromUtf8(candidate);
    if (path.is_relative()) path = PathFromUtf8(working_dir) / path;
    std::string normal = Utf8FromPath(path.lexically_normal());
    if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (std::find(directories.begin(), directories.end(), normal) == directories.end()) {
      directories.push_back(std::move(normal));
    }
  }
  return directories;
}

std::vector<std::string> SettingsFileNames() {
  static constexpr std::string_view kExtensions[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                                     "prop", "hcl",  "dotenv", "env", "ini"};
  std::vector<std::string> names;
  for (const auto ext : kExtensions) names.push_back(std::string(kSettingsFileName) + "." + std::string(ext));
  names.emplace_back(kSettingsFileName);
  return names;
}

std::optional<std::string> FindSettingsFile(const std::vector<std::string>& directories) {
  const std::vector<std::string> names = SettingsFileNames();
  for (const auto& dir : directories) {
    for (const auto& name : names) {
      const std::string path = InDirectory(dir, name);
      if (PathExists(path, /*directories=*/false)) return path;
    }
  }
  return std::nullopt;
}

SettingsSearch DescribeSettingsSearch(const std::string& home, const std::string& working_dir) {
  static constexpr std::string_view kNearNames[] = {
      "quorbit-cypressbridge.conf.txt",      "quorbit-cypressbridge.yaml",         "quorbit-cypressbridge.yml",
      "quorbit-cypressbridge.conf.yaml.txt", "quorbit-cypressbridge.conf.yml.txt", "quorbit-cypressbridge.txt",
  };
  SettingsSearch search;
  search.names = SettingsFileNames();
  for (const auto& dir : SettingsSearchDirectories(home, working_dir)) {
    search.directories.push_back(NativePath(dir));
    for (const auto near : kNearNames) {
      const std::string path = InDirectory(dir, near);
      if (PathExists(path, /*directories=*/false)) {
        search.near_misses.push_back({NativePath(path), NativePath(InDirectory(dir, kSettingsFileName))});
      }
    }
  }
  return search;
}

Result<std::string> LocateSettingsFile(const std::string& configured, const std::string& home,
                                       const std::string& working_dir) {
  if (!configured.empty()) {
    if (!PathExists(configured)) return Errorf(texts::kConfigNotFoundAtConfiguredPath, configured);
    return configured;
  }
  auto found = FindSettingsFile(SettingsSearchDirectories(home, working_dir));
  if (!found) return Errorf(texts::kConfigNotFound, home, kSettingsFileName, home, kSettingsFileName);
  return std::move(found).value();
}

Result<Settings> ReadSettingsFile(const std::string& path) {
  auto content = ReadWholeFile(path, kSettingsFileLimit);
  if (!content) return std::move(content).error();
  return Settings::Parse(content.value());
}

}  // namespace qb
