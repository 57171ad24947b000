#include "launcher/launch_settings.h"

#include <type_traits>

#include <boost/pfr/core.hpp>

#include "common/ascii.h"
#include "common/url_redact.h"
#include "log/outside_text.h"

namespace qb {
namespace {

void ReadAs(const SettingValue& value, std::string& out) { out = AsText(value); }
void ReadAs(const SettingValue& value, bool& out) { out = AsBoolean(value); }
void ReadAs(const SettingValue& value, Duration& out) { out = AsDuration(value); }

template <class T>
bool ReadsAsEmpty(const T& value, ValueRule rule) {
  if constexpr (std::is_same_v<T, Duration>) return rule == ValueRule::kZeroIsMissing && value == Duration(0);
  return false;
}

template <class T>
void ReadFallback(Setting<T>& setting, const LaunchSurroundings& surroundings) {
  const std::string_view text = setting.fallback.text;
  switch (setting.fallback.from) {
    case Fallback::From::kValue: ReadAs(ResolvePlainScalar(text), setting.value); break;
    case Fallback::From::kHomeDirectory:
      if constexpr (std::is_same_v<T, std::string>) {
        setting.value = surroundings.home.empty() ? "" : surroundings.home + "/" + std::string(text);
      }
      break;
    case Fallback::From::kEnvironment:
      if constexpr (std::is_same_v<T, std::string>) {
        setting.value = surroundings.environment ? surroundings.environment(std::string(text)) : "";
      }
      break;
  }
}

template <class T>
void Read(Setting<T>& setting, const Settings& file, const LaunchSurroundings& surroundings) {
  // A key whose value reads as empty text (missing, null, "", a list or a mapping) counts as
  // missing, whatever its type.
  setting.fell_back = file.Text(setting.key).empty();
  if (!setting.fell_back) {
    ReadAs(file.Value(setting.key), setting.value);
    setting.fell_back = ReadsAsEmpty(setting.value, setting.rule);
  }
  if (setting.fell_back) ReadFallback(setting, surroundings);
  if constexpr (std::is_same_v<T, std::string>) {
    if (setting.rule == ValueRule::kUpperCase) setting.value = AsciiUpper(setting.value);
  }
}

std::string ValueText(const std::string& value, Shown shown) {
  return EscapeControls(shown == Shown::kUrl ? RedactUrlPassword(value) : value);
}
std::string ValueText(bool value, Shown) { return value ? "true" : "false"; }
std::string ValueText(Duration value, Shown) { return DurationString(value); }

template <class T>
std::string Show(const Setting<T>& setting) {
  std::string text = ValueText(setting.value, setting.shown);
  if (text.empty()) return text;
  if (setting.shown == Shown::kSecret) text = "xxxxx";
  if (!setting.fell_back) return text;
  switch (setting.fallback.from) {
    case Fallback::From::kEnvironment: return "(from " + std::string(setting.fallback.text) + ")";
    case Fallback::From::kValue:
    case Fallback::From::kHomeDirectory: return "(default) " + text;
  }
  return text;
}

}  // namespace

LaunchSettings ReadLaunchSettings(const Settings& file, const LaunchSurroundings& surroundings) {
  LaunchSettings settings;
  boost::pfr::for_each_field(settings, [&](auto& setting) { Read(setting, file, surroundings); });
  return settings;
}

std::vector<ShownSetting> ShowLaunchSettings(const LaunchSettings& settings) {
  std::vector<ShownSetting> shown;
  boost::pfr::for_each_field(settings, [&](const auto& setting) { shown.push_back({setting.key, Show(setting)}); });
  return shown;
}

std::vector<std::string_view> LaunchSettingKeys() {
  std::vector<std::string_view> keys;
  boost::pfr::for_each_field(LaunchSettings{}, [&](const auto& setting) { keys.push_back(setting.key); });
  return keys;
}

}  // namespace qb
