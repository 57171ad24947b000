// The SSH login of the tunnels: the credentials of the settings and the check of the platform's
// host key.
#include <gtest/gtest.h>

#include "log/writer.h"
#include "session/tunnel_login.h"

namespace qb::session {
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

class TunnelLoginTest : public ::testing::Test {
 protected:
  std::shared_ptr<PlatformClient> Make(PlatformSettings& settings) {
    auto client = NewPlatformClient(log_, settings);
    EXPECT_TRUE(client.ok());
    return client.ok() ? client.value() : nullptr;
  }

  std::shared_ptr<StringSink> log_ = std::make_shared<StringSink>();
};

TEST_F(TunnelLoginTest, CredentialsAndVersionLine) {
  PlatformSettings config;
  config.server = "https://api.example";
  config.auth = "u:p:q";
  const ssh::ClientSettings login = TunnelLogin(Make(config));
  EXPECT_EQ(login.user, "u");
  EXPECT_EQ(login.password, "p:q");
  EXPECT_EQ(login.client_version, "SSH-quorbit-v0.1-client");
}

TEST_F(TunnelLoginTest, HostKeyCheckAcceptsKeysBeginningWithTheFingerprint) {
  const struct {
    const char* fingerprint;
    bool accepted;
  } cases[] = {{"", true}, {"d6:9a", true}, {kFingerprint, true}, {"d6:9b", false}, {"D6:9A", false}};
  for (const auto& c : cases) {
    PlatformSettings config;
    config.server = "https://api.example";
    config.fingerprint = c.fingerprint;
    const Result<> verdict = TunnelLogin(Make(config)).verify_host_key(Ed25519Blob());
    EXPECT_EQ(verdict.ok(), c.accepted) << c.fingerprint;
    if (!verdict.ok()) {
      EXPECT_EQ(verdict.error().text(), std::string("Invalid fingerprint (") + kFingerprint + ")");
    }
  }
}

TEST_F(TunnelLoginTest, FingerprintIsLoggedOnlyAtDebugLevel) {
  for (const bool verbose : {false, true}) {
    PlatformSettings config;
    config.server = "https://api.example";
    config.verbose = verbose;
    EXPECT_TRUE(TunnelLogin(Make(config)).verify_host_key(Ed25519Blob()).ok());
  }
  const std::string log = log_->Text();
  EXPECT_EQ(log.find("client: Fingerprint " + std::string(kFingerprint) + "\n"), log.rfind("client: Fingerprint"));
  EXPECT_NE(log.find("client: Fingerprint " + std::string(kFingerprint) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace qb::session
