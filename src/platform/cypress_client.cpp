#include "platform/cypress_client.h"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>

#include "common/version.h"
#include "platform/cypress_logic.h"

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

Status Client::verifyServer(std::span<const uint8_t> key) const {
  const std::string got = FingerprintKey(key);
  const std::string& expect = config.Fingerprint;
  if (!expect.empty() && !got.starts_with(expect)) return Errorf("Invalid fingerprint (%s)", got);
  logger.Debugf("Fingerprint %s", got);
  return std::nullopt;
}

Result<std::shared_ptr<CypressClient>> NewCypressClient(std::shared_ptr<Writer> log_writer, ClientConfig& config,
                                                        CypressConfig cypress_config, Duration session_timeout,
                                                        boost::asio::any_io_executor io, WorkerThreads* workers) {
  if (config.Server.size() < 4 || !config.Server.starts_with("http")) config.Server = "http://" + config.Server;
  if (auto parsed = boost::urls::parse_uri_reference(config.Server); !parsed) {
    return Errorf("parse %s: %s", RedactUrlPassword(config.Server), parsed.error().message());
  }

  auto client = std::make_shared<Client>(
      Client{Logger(std::move(log_writer), "client"), {}, {}, session_timeout, {}, io, workers});
  client->logger.set_info(true);
  client->logger.set_debug(config.Verbose);

  // One policy for every connection: the setting, or the environment read once here.
  auto policy = net::ProxyPolicy::Make(config.Proxy);
  if (!policy) return Errorf("Invalid proxy URL (%s)", policy.error().text());
  client->transport.proxy = std::move(policy).value();

  auto [user, password] = ParseAuth(config.Auth);
  client->sshConfig.user = std::move(user);
  client->sshConfig.password = std::move(password);
  client->sshConfig.client_version = std::string(kSshClientVersion);
  std::weak_ptr<Client> weak = client;
  client->sshConfig.verify_host_key = [weak](std::span<const uint8_t> key) -> Status {
    if (auto c = weak.lock()) return c->verifyServer(key);
    return Error("the client has ended");
  };
  client->config = config;
  return std::make_shared<CypressClient>(std::move(client), std::move(cypress_config));
}

std::shared_ptr<CypressLogic> CypressClient::logic() const {
  std::lock_guard lock(mu_);
  return logic_;
}

Status CypressClient::Start() {
  auto context = tunnel::SessionContext::New(client_->io);
  auto logic = std::make_shared<CypressLogic>(client_->logger.Fork("cypresslogic"), client_->config, client_->sshConfig,
                                              cypressConfig_, client_->SessionTimeout, client_->transport, client_->io,
                                              *client_->workers);
  {
    std::lock_guard lock(mu_);
    logic_ = logic;
  }
  return logic->Start(context);
}

Status CypressClient::Close(const TerminationObserver& observe) {
  if (auto logic = this->logic()) {
    if (auto err = logic->Terminate(observe)) client_->logger.Infof("Error %s", *err);
  }
  return std::nullopt;
}

}  // namespace qb
