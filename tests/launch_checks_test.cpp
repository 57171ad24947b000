#include "launcher/launch_checks.h"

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
  EXPECT_TRUE(IsOldApiKey("0123abcd-4567-89ef-0123-456789abcdef"));
  EXPECT_FALSE(IsOldApiKey("0123ABCD-4567-89ef-0123-456789abcdef"));
  EXPECT_FALSE(IsOldApiKey("0123abcd456789ef0123456789abcdef"));
  EXPECT_FALSE(IsOldApiKey("0123abcd-4567-89ef-0123-456789abcdef0"));
  EXPECT_FALSE(IsOldApiKey("0123abcd-4567-89ef-0123+456789abcdef"));
  EXPECT_FALSE(IsOldApiKey("some-other-key"));
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST(IsProjectIdTest, AcceptsTheFourUuidForms) {
  for (const char* ok :
       {"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", "{1b4e28ba-2fa1-11d2-883f-0016d3cca427}",
        "URN:UUID:1b4e28ba-2fa1-11d2-883f-0016d3cca427", "Urn:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427",
        "1b4e28ba2fa111d2883f0016d3cca427", "x1b4e28ba-2fa1-11d2-883f-0016d3cca427y"}) {
    EXPECT_TRUE(IsProjectId(ok)) << ok;
  }
  for (const char* bad : {"", "1b4e28ba-2fa1-11d2-883f-0016d3cca42", "1b4e28ba-2fa1-11d2-883f-0016d3cca4271",
                          "1b4e28ba-2fa1-11d2-883f-0016d3cca42g", "1b4e28ba+2fa1-11d2-883f-0016d3cca427",
                          "urn:uuix:1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1b4e28ba2fa111d2883f0016d3cca42z"}) {
    EXPECT_FALSE(IsProjectId(bad)) << bad;
  }
}

TEST(ParsePortNumberTest, SignedDecimalsOnly) {
  EXPECT_EQ(ParsePortNumber("9222"), 9222);
  EXPECT_EQ(ParsePortNumber("+80"), 80);
  EXPECT_EQ(ParsePortNumber("-1"), -1);
  EXPECT_EQ(ParsePortNumber("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "-", "\"6000\"", " 1", "1 ", "0x10", "9223372036854775808", "99999999999999999999"}) {
    EXPECT_FALSE(ParsePortNumber(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace qb
