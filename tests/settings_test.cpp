#include "launcher/settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qb {
namespace {

using std::chrono::minutes;
using std::chrono::nanoseconds;

Settings Parse(const std::string& yaml) {
  auto parsed = Settings::Parse(yaml);
  EXPECT_TRUE(parsed.ok()) << yaml << ": " << (parsed.ok() ? "" : parsed.error().text());
  return parsed.ok() ? std::move(parsed).value() : Settings::Parse("").value();
}

TEST(SettingsTest, ReadsValuesAsText) {
  const struct {
    const char* yaml_value;
    const char* text;
  } cases[] = {
      {"chrome", "chrome"},
      {"120", "120"},
      {"120.0", "120"},
      {"120.5", "120.5"},
      {"1e3", "1000"},
      {"120.0.6099.109", "120.0.6099.109"},
      {"yes", "true"},
      {"Off", "false"},
      {"'yes'", "yes"},
      {"\"120.0\"", "120.0"},
      {"0x1F", "31"},
      {"010", "8"},
      {"-0b101", "-5"},
      {"1_000", "1000"},
      {"18446744073709551615", "18446744073709551615"},
      {".inf", "+Inf"},
      {"~", ""},
      {"null", ""},
      {"", ""},
      {"[a, b]", ""},
      {"{a: b}", ""},
      {"!!str 13", "13"},
      {"|\n  two\n  lines", "two\nlines\n"},
  };
  for (const auto& c : cases) {
    const Settings s = Parse(std::string("version: ") + c.yaml_value + "\n");
    EXPECT_EQ(s.Text("version"), c.text) << c.yaml_value;
  }
}

TEST(SettingsTest, ReadsValuesAsBoolean) {
  const struct {
    const char* yaml_value;
    bool value;
  } cases[] = {
      {"yes", true},   {"Y", true},    {"ON", true},     {"true", true},    {"1", true},      {"-3", true},
      {"'1'", true},   {"'t'", true},  {"'True'", true}, {"no", false},     {"0", false},     {"'yes'", false},
      {"'on'", false}, {"1.5", false}, {"~", false},     {"[true]", false}, {"'TRUE'", true}, {"'tRUE'", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(std::string("verbose: ") + c.yaml_value).Boolean("verbose"), c.value) << c.yaml_value;
  }
  EXPECT_FALSE(Parse("other: 1").Boolean("verbose"));
}

TEST(SettingsTest, ReadsValuesAsDuration) {
  const struct {
    const char* yaml_value;
    Duration value;
  } cases[] = {
      {"10m", minutes(10)},        {"600", nanoseconds(600)}, {"'600'", nanoseconds(600)}, {"1.9", nanoseconds(1)},
      {"'1.9'", nanoseconds(1)},   {"1h30m", minutes(90)},    {"-1m", minutes(-1)},        {"abc", Duration(0)},
      {"10 minutes", Duration(0)}, {"0", Duration(0)},        {"true", Duration(0)},       {"[1]", Duration(0)},
      {"1e300", Duration(0)},      {".nan", Duration(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(std::string("sessionTimeout: ") + c.yaml_value).DurationOf("sessionTimeout"), c.value)
        << c.yaml_value;
  }
}

TEST(SettingsTest, KeysIgnoreCase) {
  const Settings s = Parse("BrowserName: edge\nQUORBIT-APIKEY: k\n");
  EXPECT_EQ(s.Text("browserName"), "edge");
  EXPECT_EQ(s.Text("quorbit-apikey"), "k");
}

TEST(SettingsTest, EmptyDocumentsHaveNoKeys) {
  for (const char* yaml : {"", "# only a comment\n", "---\n", "~"}) {
    EXPECT_EQ(Parse(yaml).Text("logfile"), "") << yaml;
  }
}

TEST(SettingsTest, RejectsWhatIsNotAMappingOfYaml) {
  for (const std::string& yaml :
       {std::string("just text"), std::string("- a\n- b\n"), std::string("a: [b\n"), std::string("a: b\n  c: d\n"),
        std::string("a: b\0c", 6), std::string("a: \xff\xfe\n"), std::string("? [a]\n: b\n"), std::string("a: \x01\n"),
        std::string(5000, '[')}) {
    EXPECT_FALSE(Settings::Parse(yaml).ok()) << yaml.substr(0, 40);
  }
}

TEST(SettingsSearchTest, DirectoriesAreAbsoluteNormalAndUnique) {
  EXPECT_EQ(SettingsSearchDirectories("/home/u/", "/home/u"),
            (std::vector<std::string>{"/home/u/.quorbit", "/home/u"}));
  EXPECT_EQ(SettingsSearchDirectories("/home/u", "/work/./x/../y"),
            (std::vector<std::string>{"/home/u/.quorbit", "/home/u", "/work/y"}));
  EXPECT_EQ(SettingsSearchDirectories("", "/work"), std::vector<std::string>{"/work"});
  EXPECT_EQ(SettingsSearchDirectories("rel", "/w"), (std::vector<std::string>{"/w/rel/.quorbit", "/w/rel", "/w"}));
}

TEST(SettingsSearchTest, TakesNamesAndDirectoriesInOrder) {
  test::TempDir dir;
  const std::string home = dir.path() + "/home";
  const std::string work = dir.path() + "/work";
  dir.Write("work/quorbit-cypressbridge.conf", "");
  const auto dirs = SettingsSearchDirectories(home, work);
  EXPECT_EQ(FindSettingsFile(dirs), work + "/quorbit-cypressbridge.conf");

  dir.Write("home/quorbit-cypressbridge.conf.ini", "");
  EXPECT_EQ(FindSettingsFile(dirs), home + "/quorbit-cypressbridge.conf.ini");
  dir.Write("home/quorbit-cypressbridge.conf.yaml", "");
  EXPECT_EQ(FindSettingsFile(dirs), home + "/quorbit-cypressbridge.conf.yaml");
  dir.Write("home/quorbit-cypressbridge.conf.json", "");
  EXPECT_EQ(FindSettingsFile(dirs), home + "/quorbit-cypressbridge.conf.json");
  // A directory of that name is passed over.
  dir.Write("home/.quorbit/quorbit-cypressbridge.conf.json/inner", "");
  EXPECT_EQ(FindSettingsFile(dirs), home + "/quorbit-cypressbridge.conf.json");
  dir.Write("home/.quorbit/quorbit-cypressbridge.conf", "");
  EXPECT_EQ(FindSettingsFile(dirs), home + "/.quorbit/quorbit-cypressbridge.conf");
}

}  // namespace
}  // namespace qb
