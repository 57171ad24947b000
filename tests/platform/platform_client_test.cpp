// The platform client's construction.
#include <gtest/gtest.h>

#include <algorithm>

#include "log/writer.h"
#include "platform/platform_client.h"
#include "support/test_pki.h"

namespace qb {
namespace {

class PlatformClientTest : public ::testing::Test {
 protected:
  Result<std::shared_ptr<PlatformClient>> Make(PlatformSettings& settings) { return NewPlatformClient(log_, settings); }

  std::shared_ptr<StringSink> log_ = std::make_shared<StringSink>();
};

TEST_F(PlatformClientTest, ServerGetsASchemeOnlyWhenItDoesNotBeginWithHttp) {
  const struct {
    const char* server;
    const char* normalised;
  } cases[] = {
      {"server/api/v1", "http://server/api/v1"},
      {"https://api.example/api/v1", "https://api.example/api/v1"},
      {"HTTPS://api.example", "http://HTTPS://api.example"},
      {"httpserver", "httpserver"},
      {"ht", "http://ht"},
  };
  for (const auto& c : cases) {
    PlatformSettings config;
    config.server = c.server;
    auto client = Make(config);
    EXPECT_EQ(config.server, c.normalised);
    EXPECT_TRUE(client.ok()) << c.server;
  }
}

TEST_F(PlatformClientTest, InvalidProxyUrlIsRefusedWithoutItsPassword) {
  PlatformSettings config;
  config.server = "https://api.example";
  config.proxy = "http://user:s3cret@bad host:3128";
  auto client = Make(config);
  ASSERT_FALSE(client.ok());
  EXPECT_TRUE(client.error().text().starts_with("Invalid proxy URL (parse http://user:xxxxx@bad host:3128"))
      << client.error().text();
  EXPECT_EQ(client.error().text().find("s3cret"), std::string::npos);
}

// An environment proxy that does not parse is no reason to stop: one line in the log says it is
// ignored, without its password and on one line.
TEST_F(PlatformClientTest, UnparsableEnvironmentProxyIsIgnoredWithOneWarning) {
  test::ScopedEnv broken("HTTPS_PROXY", "http://user:s3cret@gate\nforged:1");
  PlatformSettings config;
  config.server = "https://api.example";
  auto client = Make(config);
  ASSERT_TRUE(client.ok()) << client.error().text();
  const std::string log = log_->Text();
  EXPECT_NE(log.find("client: HTTPS_PROXY is not a proxy URL (parse http://user:xxxxx@gate\\nforged:1: "),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  auto choice = client.value()->transport.proxy.ForUrl("https://api.example/api");
  ASSERT_TRUE(choice.ok());
  EXPECT_FALSE(choice->proxy.has_value());
}

}  // namespace
}  // namespace qb
