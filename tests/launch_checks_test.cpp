#include "launch_checks.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(ParseCypressVersionTest, AcceptsExactlyTheFourMajors) {
  for (const char* ok : {"v12", "v13", "v14", "v15"}) EXPECT_TRUE(ParseCypressVersion(ok).ok()) << ok;
  for (const char* bad : {"", "v16", "V13", "13", "v13 "}) {
    const auto parsed = ParseCypressVersion(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error().text(),
              std::string("Invalid Cypress-Version: ") + bad + ", should be one of 'v12', 'v13' or 'v14'");
  }
}

TEST(IsOldAPIKeyTest, OnlyLowerCaseHyphenatedUuids) {
  EXPECT_TRUE(isOldAPIKey("0123abcd-4567-89ef-0123-456789abcdef"));
  EXPECT_FALSE(isOldAPIKey("0123ABCD-4567-89ef-0123-456789abcdef"));
  EXPECT_FALSE(isOldAPIKey("0123abcd456789ef0123456789abcdef"));
  EXPECT_FALSE(isOldAPIKey("0123abcd-4567-89ef-0123-456789abcdef0"));
  EXPECT_FALSE(isOldAPIKey("0123abcd-4567-89ef-0123+456789abcdef"));
  EXPECT_FALSE(isOldAPIKey("some-other-key"));
}

}  // namespace
}  // namespace qb
