#include "launcher/launch_settings.h"

#include <gtest/gtest.h>

#include <map>

namespace qb {
namespace {

const LaunchSurroundings kSurroundings{
    "/home/u", [](const std::string& name) { return name == "QUORBIT_API_KEY" ? "env-key" : ""; }};

std::map<std::string, std::string> Shown(const std::string& yaml, const LaunchSurroundings& surroundings) {
  auto file = Settings::Parse(yaml);
  EXPECT_TRUE(file.ok()) << yaml;
  std::map<std::string, std::string> shown;
  for (auto& setting : ShowLaunchSettings(ReadLaunchSettings(file.value(), surroundings))) {
    shown[std::string(setting.key)] = setting.text;
  }
  return shown;
}

// What the launch reads and the settings check shows: the file's value, or the fallback for a
// key that is missing or reads as empty; secrets and URL passwords masked; control characters
// escaped, since a quoted YAML value may hold any of them.
TEST(LaunchSettingsTest, ReadsEachKeyOnceWithItsFallback) {
  const struct {
    std::string yaml;
    std::map<std::string, std::string> shown;  // the keys that matter for the case
  } cases[] = {
      {"",
       {{"logfile", "(default) /home/u/quorbit_cypressbridge.log"},
        {"quorbit-apikey", "(from QUORBIT_API_KEY)"},
        {"quorbit-user", ""},
        {"quorbit-project", ""},
        {"quorbit-baseuri", "(default) https://api.quorbit.cloud/api/v1"},
        {"proxy", ""},
        {"browserName", "(default) CHROME"},
        {"version", "(default) 90"},
        {"cypressVersion", "(default) v12"},
        {"verbose", "(default) false"},
        {"sessionTimeout", "(default) 6m0s"},
        {"platform", "(default) WINDOWS_10_64"}}},
      {"LOGFILE: logs/b.log\nquorbit-apikey: file-key\nBrowserName: firefox\nversion: 120.0\nverbose: yes\n"
       "sessionTimeout: 600\nplatform: LINUX\n",
       {{"logfile", "logs/b.log"},
        {"quorbit-apikey", "xxxxx"},
        {"browserName", "FIREFOX"},
        {"version", "120"},
        {"verbose", "true"},
        {"sessionTimeout", "600ns"},
        {"platform", "LINUX"}}},
      // Empty values, and a session timeout that reads as zero, are missing ones.
      {"version: ''\nplatform: ~\nbrowserName: [a]\nsessionTimeout: abc\nverbose: no\n",
       {{"version", "(default) 90"},
        {"platform", "(default) WINDOWS_10_64"},
        {"browserName", "(default) CHROME"},
        {"sessionTimeout", "(default) 6m0s"},
        {"verbose", "false"}}},
      {"sessionTimeout: 0\n", {{"sessionTimeout", "(default) 6m0s"}}},
      {"proxy: http://corp:pa@ss@proxy:3128\nquorbit-baseuri: https://u:pw@api.example/api/v1\n",
       {{"proxy", "http://corp:xxxxx@proxy:3128"}, {"quorbit-baseuri", "https://u:xxxxx@api.example/api/v1"}}},
      {"quorbit-user: \"me\\e[2J\\nforged\"\nquorbit-baseuri: \"https://h/api\\r\\nX: 1\"\nversion: \"9\\t0\"\n",
       {{"quorbit-user", "me\\x1b[2J\\nforged"}, {"quorbit-baseuri", "https://h/api\\r\\nX: 1"}, {"version", "9\\t0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto shown = Shown(c.yaml, kSurroundings);
    for (const auto& [key, text] : c.shown) EXPECT_EQ(shown.at(key), text) << key;
  }
}

TEST(LaunchSettingsTest, TheLaunchGetsTheValuesThemselves) {
  const auto values = [](const std::string& yaml, const LaunchSurroundings& surroundings) {
    return ReadLaunchSettings(Settings::Parse(yaml).value(), surroundings);
  };
  const LaunchSettings from_file =
      values("quorbit-apikey: file-key\nproxy: http://corp:secret@p:3128\nsessionTimeout: 90s\n", kSurroundings);
  EXPECT_EQ(from_file.apikey.value, "file-key");
  EXPECT_EQ(from_file.proxy.value, "http://corp:secret@p:3128");
  EXPECT_EQ(from_file.session_timeout.value, std::chrono::seconds(90));

  const LaunchSettings fallen_back = values("", kSurroundings);
  EXPECT_EQ(fallen_back.apikey.value, "env-key");
  EXPECT_EQ(fallen_back.session_timeout.value, std::chrono::minutes(6));
  EXPECT_FALSE(fallen_back.verbose.value);

  // Without a home directory the log file has no default: the launch then stops.
  const LaunchSettings homeless = values("", {"", [](const std::string&) { return ""; }});
  EXPECT_EQ(homeless.logfile.value, "");
  EXPECT_EQ(homeless.apikey.value, "");
  EXPECT_EQ(values("logfile: x.log\n", {"", nullptr}).logfile.value, "x.log");
}

}  // namespace
}  // namespace qb
