// The settings file: where it is found, and its keys read as text, boolean or duration.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"

namespace qb {

inline constexpr std::string_view kSettingsFileName = "quorbit-cypressbridge.conf";

// A value of the settings file after YAML 1.1 scalar resolution.
struct SettingValue {
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kCollection };
  Type type = Type::kNull;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;
};

// Resolves a plain (unquoted) YAML scalar: null, booleans such as yes/No/ON, integers in
// decimal, hexadecimal, octal or binary, and floating-point numbers; anything else is a string.
SettingValue ResolvePlainScalar(std::string_view scalar);

// A value read as text: numbers in decimal, booleans as true/false; null, lists and mappings as "".
std::string AsText(const SettingValue& value);
// A value read as boolean: booleans as they are, integers other than 0, and the texts 1 t T true
// True TRUE.
bool AsBoolean(const SettingValue& value);
// A value read as duration: integers and floating-point numbers count nanoseconds, as does a text
// without any unit letter; other texts are duration texts such as 10m or 1h30m. Zero when nothing
// fits.
Duration AsDuration(const SettingValue& value);

class Settings {
 public:
  // Parses YAML whose top level is a mapping (or nothing). Keys are lower-cased. A syntax
  // error's text starts with its line and column.
  static Result<Settings> Parse(std::string_view content);

  // The value of `key`; a missing key's is null.
  const SettingValue& Value(std::string_view key) const;
  // The value of `key` read as AsText, AsBoolean or AsDuration do.
  std::string Text(std::string_view key) const;
  bool Boolean(std::string_view key) const;
  Duration DurationOf(std::string_view key) const;
  // Every key of the file, lower-cased, in order.
  std::vector<std::string> Keys() const;

 private:
  std::map<std::string, SettingValue> values_;
};

// The directories searched for the settings file, in order, made absolute, normalised and each
// listed once: home/.quorbit, home, then the working directory. An empty home is left out.
std::vector<std::string> SettingsSearchDirectories(const std::string& home, const std::string& working_dir);

// The first candidate name in the first directory that exists and is not a directory.
std::optional<std::string> FindSettingsFile(const std::vector<std::string>& directories);

// The names tried in each directory, in order.
std::vector<std::string> SettingsFileNames();

// A file in a searched directory named almost like the settings file, as editors save it
// (quorbit-cypressbridge.conf.txt, quorbit-cypressbridge.yaml), and the name it needs.
struct NearMiss {
  std::string found;
  std::string rename_to;
};

// Where the search looked, for messages: paths as the system writes them.
struct SettingsSearch {
  std::vector<std::string> directories;
  std::vector<std::string> names;
  std::vector<NearMiss> near_misses;
};
SettingsSearch DescribeSettingsSearch(const std::string& home, const std::string& working_dir);

// The settings file: `configured` (QUORBIT_CYPRESSBRIDGE_CONFIGPATH) when it is not empty, else
// what the search finds. The error's text is the launch's fatal line.
Result<std::string> LocateSettingsFile(const std::string& configured, const std::string& home,
                                       const std::string& working_dir);

// Reads and parses the settings file; only a regular file of a sane size is read, so that a
// device or a FIFO cannot hold the start up.
Result<Settings> ReadSettingsFile(const std::string& path);

}  // namespace qb
