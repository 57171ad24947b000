// Blocking HTTP(S) requests to the platform's REST API, one fresh libcurl handle per request.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "platform/config.h"

namespace qb {

struct HttpRequest {
  std::string method;  // GET, POST or DELETE
  std::string url;
  HeaderSet::Map headers;
  std::string body;
};

struct HttpResponse {
  long status_code = 0;
  std::string status;  // "200 OK"
  std::string body;
};

// How requests find a proxy: a configured URL for every request, or the standard environment
// variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY, in upper or lower case).
struct HttpTransport {
  std::optional<std::string> proxy;
};

// Sends the request and waits, with no overall time limit, for the whole reply. TLS is verified
// against the system roots, or SSL_CERT_FILE / SSL_CERT_DIR when set. An error means no reply.
// The first request loads libcurl; it may come from any thread.
Result<HttpResponse> SendHttpRequest(const HttpTransport& transport, const HttpRequest& request);

// "http://user:secret@host:3128" -> "http://user:xxxxx@host:3128", for messages.
std::string RedactUrlPassword(const std::string& url);

}  // namespace qb
