// The launch's settings, read once from the settings file into one record. Each member names its
// key, what applies when the file has no value, and how the settings check shows it: the launch,
// the settings check and README's list of settings (held in step by a test) all come from here,
// and a new setting is one new member.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "launcher/settings.h"

namespace qb {

// What applies when the file leaves a key out or its value reads as empty.
struct Fallback {
  enum class From { kValue, kHomeDirectory, kEnvironment };
  From from = From::kValue;
  // kValue: the value as the file would write it ("6m", "false"); kHomeDirectory: a file name in
  // the home directory; kEnvironment: the name of an environment variable.
  std::string_view text;
};

constexpr Fallback Default(std::string_view value) { return {Fallback::From::kValue, value}; }
constexpr Fallback InHomeDirectory(std::string_view name) { return {Fallback::From::kHomeDirectory, name}; }
constexpr Fallback FromEnvironment(std::string_view variable) { return {Fallback::From::kEnvironment, variable}; }

// How the settings check shows a value.
enum class Shown {
  kAsRead,  // the value as the launch reads it
  kUrl,     // a URL whose password is masked
  kSecret,  // never: only whether it is set, and where from
};

// What the launch makes of a value beyond its type.
enum class ValueRule {
  kAsWritten,
  kUpperCase,      // a text, in upper case
  kZeroIsMissing,  // a duration that reads as zero gets the fallback
};

template <class T>  // std::string, bool or Duration
struct Setting {
  std::string_view key;  // as documented; the file's keys match it without regard to case
  Fallback fallback = Default("");
  Shown shown = Shown::kAsRead;
  ValueRule rule = ValueRule::kAsWritten;

  T value{};
  bool fell_back = false;  // the value is the fallback's
};

// Boost.PFR's for_each_field walks the members in this order (the order of the settings check
// and of README), so the record needs no second list of its keys.
struct LaunchSettings {
  Setting<std::string> logfile{"logfile", InHomeDirectory("quorbit_cypressbridge.log")};
  Setting<std::string> apikey{"quorbit-apikey", FromEnvironment("QUORBIT_API_KEY"), Shown::kSecret};
  Setting<std::string> user{"quorbit-user"};
  Setting<std::string> project{"quorbit-project"};
  Setting<std::string> base_uri{"quorbit-baseuri", Default("https://api.quorbit.cloud/api/v1"), Shown::kUrl};
  Setting<std::string> proxy{"proxy", Default(""), Shown::kUrl};
  Setting<std::string> browser_name{"browserName", Default("chrome"), Shown::kAsRead, ValueRule::kUpperCase};
  Setting<std::string> version{"version", Default("90")};
  Setting<std::string> cypress_version{"cypressVersion", Default("v12")};
  Setting<bool> verbose{"verbose", Default("false")};
  Setting<Duration> session_timeout{"sessionTimeout", Default("6m"), Shown::kAsRead, ValueRule::kZeroIsMissing};
  Setting<std::string> platform{"platform", Default("WINDOWS_10_64")};
  Setting<bool> tunnel_redial{"tunnelRedial", Default("true")};
  Setting<Duration> keepalive_interval{"keepaliveInterval", Default("30s")};
};

// What fallbacks read beyond the file.
struct LaunchSurroundings {
  std::string home;  // "" when it cannot be determined: a fallback in it is then empty
  std::function<std::string(const std::string& name)> environment;  // a variable's value, "" when unset
};

// Every setting of the record, each read once from `file`.
LaunchSettings ReadLaunchSettings(const Settings& file, const LaunchSurroundings& surroundings);

// Each setting as the settings check shows it, in the record's order: a fallback as
// "(default) …" or "(from VARIABLE)", secrets and URL passwords masked, control characters
// escaped so that no value can end the line.
struct ShownSetting {
  std::string_view key;
  std::string text;
};
std::vector<ShownSetting> ShowLaunchSettings(const LaunchSettings& settings);

// The keys of the record, in its order.
std::vector<std::string_view> LaunchSettingKeys();

}  // namespace qb
