// The platform client: what every REST call and tunnel of a session shares, built once from the
// launcher's settings.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "log/logger.h"
#include "log/writer.h"
#include "platform/config.h"
#include "platform/http_client.h"
#include "platform/session_id.h"

namespace qb {

struct PlatformClient {
  Logger logger;
  PlatformSettings settings;
  // Where the REST requests find their proxy, chosen once for the whole process.
  HttpTransport transport;

  // One blocking REST call with the platform's headers as they are now.
  Result<HttpResponse> Send(std::string method, const std::string& url, ReplyBody reply_body,
                            std::string body = {}) const;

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

// The base URI as every call uses it: one without a scheme is taken as http, and a password
// typed with an unencoded "@" or "/" is percent-encoded, so that the host is the host.
std::string NormalisedServer(std::string server);

// The identity headers of every call: the API key, and the user when one is given.
void SetIdentityHeaders(HeaderSet& headers, const std::string& user, const std::string& apikey);

// The one authenticated call that changes nothing on the platform: GET of the API root (the base
// URI itself). 200 means the key is taken; 401 or 403 that it is refused; 404 that the base URI's
// path does not lead to the API.
Result<HttpResponse> GetApiRoot(const PlatformClient& client);

// Normalises `settings.server` in place and chooses the process's REST proxy.
Result<std::shared_ptr<PlatformClient>> NewPlatformClient(std::shared_ptr<OutputSink> log_sink,
                                                          PlatformSettings& settings);

}  // namespace qb
