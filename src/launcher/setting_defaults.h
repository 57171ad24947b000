// What the bridge uses for a setting that the settings file leaves out. The launch applies
// these and the settings check shows them, so both read them from here.
#pragma once

#include <chrono>
#include <string_view>

namespace qb::setting_defaults {

inline constexpr std::string_view kBrowserName = "chrome";
inline constexpr std::string_view kVersion = "90";
inline constexpr std::string_view kPlatform = "WINDOWS_10_64";
inline constexpr std::string_view kCypressVersion = "v12";
inline constexpr std::chrono::minutes kSessionTimeout{6};

}  // namespace qb::setting_defaults
