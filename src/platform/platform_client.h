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
#include "platform/session_id.h"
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

  // The platform's contract. Each call blocks; an error means no reply (or, where an id goes into
  // the URL, an id that cannot stand there); any reply is given back as it came.

  // POST <server>/connect/cypress with the creation body. From here on every request carries
  // Content-Type: application/json. Only a reply of exactly 200 created the session.
  Result<HttpResponse> CreateSession(const CypressConfig& cypress) const;
  // The id in a creation's 200 reply: the body's first JSON value when it is a text, else empty.
  static SessionId CreatedSessionId(const HttpResponse& reply);
  // GET <server>/heartbeat/cypress/<id>.
  Result<HttpResponse> SendHeartbeat(const SessionId& id) const;
  // DELETE <server>/connect/cypress/<id>, with Content-Type set once more.
  Result<HttpResponse> DeleteSession(const SessionId& id) const;
  // <server>/connect/cypress/<id> for the log, without a password; an id that cannot stand in a
  // URL appears as outside text.
  std::string SessionUrlForLog(const SessionId& id) const;
  // The WebSocket URL of the session's tunnel of `kind` ("cdptunnel", "proxytunnel", ...).
  Result<std::string> TunnelUrl(const SessionId& id, std::string_view kind) const;
};

// Normalises `settings.server` in place, installs the process's REST proxy and prepares the SSH
// settings of every tunnel.
Result<std::shared_ptr<PlatformClient>> NewPlatformClient(std::shared_ptr<OutputSink> log_sink,
                                                          PlatformSettings& settings);

// "aa:bb:...": MD5 of the key's wire encoding, 47 characters.
std::string FingerprintKey(std::span<const uint8_t> key);

// "user:password" -> {user, password}; both empty without a colon.
std::pair<std::string, std::string> ParseAuth(std::string_view auth);

}  // namespace qb
