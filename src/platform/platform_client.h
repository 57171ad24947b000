// The platform client: what every REST call and tunnel of a session shares, built once from the
// launcher's settings.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "common/error.h"
#include "log/logger.h"
#include "log/writer.h"
#include "platform/config.h"
#include "platform/http_client.h"
#include "ssh/connection.h"

namespace qb {

struct PlatformClient {
  Logger logger;
  PlatformSettings settings;
  // The login and host key check of every tunnel's SSH connection.
  ssh::ClientSettings ssh_settings;
  // Where the REST requests find their proxy, chosen once for the whole process.
  HttpTransport transport;

  // Accepts the platform's host key unless a fingerprint is configured that it does not begin with.
  Result<> VerifyHostKey(std::span<const uint8_t> key) const;
  // One blocking REST call with the platform's headers as they are now.
  Result<HttpResponse> Send(std::string method, const std::string& url, std::string body = {}) const;
};

// The base URI as every call uses it: one without a scheme is taken as http.
std::string NormalisedServer(std::string server);

// The identity headers of every call: the API key, and the user when one is given.
void SetIdentityHeaders(HeaderSet& headers, const std::string& user, const std::string& apikey);

// The one authenticated call that changes nothing on the platform: GET of the API root (the base
// URI itself). 200 means the key is taken; 401 or 403 that it is refused; 404 that the base URI's
// path does not lead to the API.
Result<HttpResponse> GetApiRoot(const PlatformClient& client);

// Normalises `settings.server` in place, installs the process's REST proxy and prepares the SSH
// settings of every tunnel.
Result<std::shared_ptr<PlatformClient>> NewPlatformClient(std::shared_ptr<OutputSink> log_sink,
                                                          PlatformSettings& settings);

// "aa:bb:...": MD5 of the key's wire encoding, 47 characters.
std::string FingerprintKey(std::span<const uint8_t> key);

// "user:password" -> {user, password}; both empty without a colon.
std::pair<std::string, std::string> ParseAuth(std::string_view auth);

}  // namespace qb
