#include "platform/platform_client.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include "common/texts.h"
#include "common/version.h"

namespace qb {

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

Result<> PlatformClient::VerifyHostKey(std::span<const uint8_t> key) const {
  const std::string got = FingerprintKey(key);
  const std::string& expect = settings.fingerprint;
  if (!expect.empty() && !got.starts_with(expect)) return Errorf(texts::kInvalidFingerprint, got);
  logger.Debugf(texts::kFingerprint, got);
  return Ok();
}

Result<HttpResponse> PlatformClient::Send(std::string method, const std::string& url, std::string body) const {
  return SendHttpRequest(transport, HttpRequest{std::move(method), url, settings.headers->Snapshot(), std::move(body)});
}

std::string NormalisedServer(std::string server) {
  if (server.size() < 4 || !server.starts_with("http")) server = "http://" + server;
  return server;
}

void SetIdentityHeaders(HeaderSet& headers, const std::string& user, const std::string& apikey) {
  if (!user.empty()) headers.Set("Quorbit.user", user);
  headers.Set("Quorbit.api-Token", apikey);
}

Result<HttpResponse> GetApiRoot(const PlatformClient& client) { return client.Send("GET", client.settings.server); }

Result<std::shared_ptr<PlatformClient>> NewPlatformClient(std::shared_ptr<OutputSink> log_sink,
                                                          PlatformSettings& settings) {
  settings.server = NormalisedServer(std::move(settings.server));
  if (auto parsed = boost::urls::parse_uri_reference(settings.server); !parsed) {
    return Errorf("parse %s: %s", RedactUrlPassword(settings.server), parsed.error().message());
  }

  auto client =
      std::make_shared<PlatformClient>(PlatformClient{Logger(std::move(log_sink), texts::kClientPrefix), {}, {}, {}});
  client->logger.set_info(true);
  client->logger.set_debug(settings.verbose);

  // One policy for every connection: the setting, or the environment read once here.
  auto policy = net::ProxyPolicy::Make(settings.proxy);
  if (!policy) return Errorf(texts::kInvalidProxyUrl, policy.error().text());
  client->transport.proxy = std::move(policy).value();

  auto [user, password] = ParseAuth(settings.auth);
  client->ssh_settings.user = std::move(user);
  client->ssh_settings.password = std::move(password);
  client->ssh_settings.client_version = std::string(kSshClientVersion);
  std::weak_ptr<const PlatformClient> weak = client;
  client->ssh_settings.verify_host_key = [weak](std::span<const uint8_t> key) -> Result<> {
    if (auto c = weak.lock()) return c->VerifyHostKey(key);
    return Error("the client has ended");
  };
  client->settings = settings;
  return client;
}

}  // namespace qb
