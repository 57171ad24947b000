#include "session/tunnel_login.h"

#include <openssl/evp.h>

#include "common/texts.h"
#include "common/version.h"

namespace qb::session {

ssh::ClientSettings TunnelLogin(const std::shared_ptr<const PlatformClient>& platform) {
  ssh::ClientSettings login;
  auto [user, password] = ParseAuth(platform->settings.auth);
  login.user = std::move(user);
  login.password = std::move(password);
  login.client_version = std::string(kSshClientVersion);
  std::weak_ptr<const PlatformClient> weak = platform;
  login.verify_host_key = [weak](std::span<const uint8_t> key) -> Result<> {
    if (auto client = weak.lock()) return VerifyHostKey(*client, key);
    return Error("the client has ended");
  };
  return login;
}

Result<> VerifyHostKey(const PlatformClient& platform, std::span<const uint8_t> key) {
  const std::string got = FingerprintKey(key);
  const std::string& expect = platform.settings.fingerprint;
  if (!expect.empty() && !got.starts_with(expect)) return Errorf(texts::kInvalidFingerprint, got);
  platform.logger.Debugf(texts::kFingerprint, got);
  return Ok();
}

std::string FingerprintKey(std::span<const uint8_t> key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest, &length, EVP_md5(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += Sprintf("%02x", digest[i]);
  }
  return text;
}

std::pair<std::string, std::string> ParseAuth(std::string_view auth) {
  const size_t colon = auth.find(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(auth.substr(0, colon)), std::string(auth.substr(colon + 1))};
}

}  // namespace qb::session
