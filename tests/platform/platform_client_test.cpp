// The platform client's construction and its check of the platform's host key.
#include <gtest/gtest.h>

#include <algorithm>

#include "log/writer.h"
#include "platform/platform_client.h"
#include "support/test_pki.h"

namespace qb {
namespace {

// "ssh-ed25519" with a key of 32 bytes of 0x01, in the wire encoding.
std::vector<uint8_t> Ed25519Blob() {
  std::vector<uint8_t> blob = {0, 0, 0, 11};
  for (const char c : std::string("ssh-ed25519")) blob.push_back(static_cast<uint8_t>(c));
  blob.insert(blob.end(), {0, 0, 0, 32});
  blob.insert(blob.end(), 32, 1);
  return blob;
}
constexpr const char* kFingerprint = "d6:9a:30:45:17:cf:91:c4:27:94:f3:22:92:a3:00:0e";

TEST(FingerprintKeyTest, Md5OfTheWireEncoding) {
  EXPECT_EQ(FingerprintKey(Ed25519Blob()), kFingerprint);
  EXPECT_EQ(FingerprintKey({}).size(), 47u);
}

TEST(ParseAuthTest, SplitsAtTheFirstColon) {
  const struct {
    const char* auth;
    const char* user;
    const char* password;
  } cases[] = {{"", "", ""}, {"nocolon", "", ""}, {":", "", ""}, {"u:p", "u", "p"}, {"u:p:q", "u", "p:q"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseAuth(c.auth), std::make_pair(std::string(c.user), std::string(c.password))) << c.auth;
  }
}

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

TEST_F(PlatformClientTest, HostKeyCheckAcceptsKeysBeginningWithTheFingerprint) {
  const struct {
    const char* fingerprint;
    bool accepted;
  } cases[] = {{"", true}, {"d6:9a", true}, {kFingerprint, true}, {"d6:9b", false}, {"D6:9A", false}};
  for (const auto& c : cases) {
    PlatformSettings config;
    config.server = "https://api.example";
    config.fingerprint = c.fingerprint;
    auto client = Make(config);
    ASSERT_TRUE(client.ok());
    const Result<> verdict = client.value()->ssh_settings.verify_host_key(Ed25519Blob());
    EXPECT_EQ(verdict.ok(), c.accepted) << c.fingerprint;
    if (!verdict.ok()) {
      EXPECT_EQ(verdict.error().text(), std::string("Invalid fingerprint (") + kFingerprint + ")");
    }
  }
}

TEST_F(PlatformClientTest, FingerprintIsLoggedOnlyAtDebugLevel) {
  for (const bool verbose : {false, true}) {
    PlatformSettings config;
    config.server = "https://api.example";
    config.verbose = verbose;
    auto client = Make(config);
    ASSERT_TRUE(client.ok());
    EXPECT_TRUE(client.value()->ssh_settings.verify_host_key(Ed25519Blob()).ok());
  }
  const std::string log = log_->Text();
  EXPECT_EQ(log.find("client: Fingerprint " + std::string(kFingerprint) + "\n"), log.rfind("client: Fingerprint"));
  EXPECT_NE(log.find("client: Fingerprint " + std::string(kFingerprint) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace qb
