// The operating-system layer on the system the tests run on: files under names outside ASCII,
// the home directory's variable, and the reads that must refuse rather than go on for ever.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/output.h"
#include "os/system.h"
#include "support/temp_dir.h"

namespace qb {
namespace {

#ifdef _WIN32
constexpr const char* kHomeVariable = "USERPROFILE";
void SetVariable(const char* name, const std::string& value) {
  ::_wputenv_s(PathFromUtf8(name).wstring().c_str(), PathFromUtf8(value).wstring().c_str());
}
#else
constexpr const char* kHomeVariable = "HOME";
void SetVariable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
#endif

// Greek, CJK and an accented Latin letter: none of them in a Windows ANSI code page together.
const std::string kWideName = "\xce\xb4\xce\xbf\xce\xba\xce\xb9\xce\xbc\xce\xae-\xe8\xa9\xa6\xe9\xa8\x93-\xc3\xa9";

TEST(OsTest, FilesUnderNamesOutsideAsciiAreCreatedAppendedAndRead) {
  test::TempDir dir;
  const std::string log_path = dir.path() + "/" + kWideName + "/logs/bridge.log";
  EnsureParentDirectory(log_path);
  for (const char* line : {"first\n", "second\n"}) {
    auto fd = OpenForAppend(log_path);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    WriteAll(fd->get(), line);
  }
  auto content = ReadWholeFile(log_path, 1024);
  ASSERT_TRUE(content.ok()) << content.error().text();
  EXPECT_EQ(content.value(), "first\nsecond\n");  // bytes as written: no "\r\n" on any system
  EXPECT_TRUE(PathExists(log_path, /*directories=*/false));
  EXPECT_TRUE(std::filesystem::exists(PathFromUtf8(log_path)));
  EXPECT_EQ(Utf8FromPath(PathFromUtf8(log_path)), log_path);
}

TEST(OsTest, ReadsThatCannotBeWholeAreRefused) {
  test::TempDir dir;
  const std::string big = dir.Write("big.yml", std::string(2048, 'x'));
  const std::string folder = dir.path() + "/" + kWideName;
  EnsureParentDirectory(folder + "/x");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {big, "read " + big + ": larger than 1024 bytes"},
      {folder, "read " + folder + ": is a directory"},
      {dir.path() + "/missing.yml", "open " + dir.path() + "/missing.yml: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto content = ReadWholeFile(c.path, 1024);
    ASSERT_FALSE(content.ok()) << c.path;
    EXPECT_EQ(content.error().text(), c.error);
  }
  EXPECT_TRUE(PathExists(folder));
  EXPECT_FALSE(PathExists(folder, /*directories=*/false));
}

TEST(OsTest, HomeAndEnvironmentValuesKeepTheirCharacters) {
  test::TempDir dir;
  const std::string home = dir.path() + "/" + kWideName;
  SetVariable(kHomeVariable, home);
  EXPECT_EQ(HomeDirectory(), home);
  SetVariable("QB_OS_TEST_VALUE", kWideName);
  EXPECT_EQ(EnvironmentValue("QB_OS_TEST_VALUE"), kWideName);
  EXPECT_EQ(EnvironmentValue("QB_OS_TEST_NEVER_SET"), "");
}

}  // namespace
}  // namespace qb
