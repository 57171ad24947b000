#include "platform/config.h"

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(CanonicalHeaderKeyTest, UpperCasesWordStartsAfterDashesOnly) {
  EXPECT_EQ(CanonicalHeaderKey("quorbit.user"), "Quorbit.user");
  EXPECT_EQ(CanonicalHeaderKey("quorbit.api-token"), "Quorbit.api-Token");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
}

TEST(PlatformSettingsTest, CopiesShareOneHeaderSet) {
  PlatformSettings launcher;
  launcher.headers->Set("Quorbit.api-Token", "key");
  PlatformSettings client = launcher;
  PlatformSettings session = client;
  session.headers->Set("content-type", "application/json");
  session.headers->Set("Content-Type", "application/json");
  const auto seen = launcher.headers->Snapshot();
  EXPECT_EQ(seen.at("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen.at("Quorbit.api-Token"), std::vector<std::string>{"key"});
}

}  // namespace
}  // namespace qb
