// The platform client's construction.
#include <gtest/gtest.h>

#include "log/writer.h"
#include "platform/platform_client.h"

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

}  // namespace
}  // namespace qb
