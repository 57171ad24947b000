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

TEST(ClientConfigTest, CopiesShareOneHeaderSet) {
  ClientConfig launcher;
  launcher.Headers->Set("Quorbit.api-Token", "key");
  ClientConfig client = launcher;
  ClientConfig logic = client;
  logic.Headers->Set("content-type", "application/json");
  logic.Headers->Set("Content-Type", "application/json");
  const auto seen = launcher.Headers->Snapshot();
  EXPECT_EQ(seen.at("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen.at("Quorbit.api-Token"), std::vector<std::string>{"key"});
}

}  // namespace
}  // namespace qb
