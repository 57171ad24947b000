// README's list of settings is written by hand; this holds it to the launch's record.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "launcher/launch_settings.h"

namespace qb {
namespace {

std::string ReadmeSettingsBlock() {
  std::ifstream in(QB_README);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const std::string opening = "Every key with its default:\n\n```yaml\n";
  const size_t start = readme.find(opening);
  if (start == std::string::npos) return "";
  const size_t body = start + opening.size();
  return readme.substr(body, readme.find("```", body) - body);
}

// "key: value" for each setting of the record, read from `yaml`.
std::vector<std::string> ShownValues(const std::string& yaml) {
  // "~" for home, as README writes it; no environment, so an unset key reads as README shows it.
  const LaunchSurroundings surroundings{"~", [](const std::string&) { return ""; }};
  std::vector<std::string> texts;
  for (auto& setting : ShowLaunchSettings(ReadLaunchSettings(Settings::Parse(yaml).value(), surroundings))) {
    const std::string value = setting.text.starts_with("(default) ") ? setting.text.substr(10) : setting.text;
    texts.push_back(std::string(setting.key) + ": " + value);
  }
  return texts;
}

// Every key of the record, in its order, and each with the value the launch falls back to: a
// setting added to the record and not to README (or the other way round), or a changed default,
// fails here.
TEST(ReadmeSettingsTest, ListsEveryKeyWithTheDefaultTheLaunchApplies) {
  const std::string block = ReadmeSettingsBlock();
  ASSERT_FALSE(block.empty()) << "README.md has no \"Every key with its default\" block";
  std::vector<std::string> documented_keys;
  std::istringstream lines(block);
  const std::regex key_line(R"(([A-Za-z-]+):.*)");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_match(line, match, key_line)) documented_keys.push_back(match[1]);
  }
  const auto keys = LaunchSettingKeys();
  EXPECT_EQ(documented_keys, std::vector<std::string>(keys.begin(), keys.end()));
  ASSERT_TRUE(Settings::Parse(block).ok()) << block;
  EXPECT_EQ(ShownValues(block), ShownValues(""));
}

}  // namespace
}  // namespace qb
