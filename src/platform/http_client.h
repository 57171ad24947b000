// Blocking HTTP(S) requests to the platform's REST API, one fresh connection per request, over
// the same dial (proxy policy, TLS verification) as the tunnels.
#pragma once

#include <chrono>
#include <string>

#include "common/error.h"
#include "common/url_redact.h"
#include "net/proxy_policy.h"
#include "net/tls_roots.h"
#include "platform/config.h"

namespace qb {

// Whether a reply's body is read: only where it is used. Elsewhere the status alone counts, and
// the connection is closed after the header, whatever follows it.
enum class ReplyBody { kRead, kSkip };

struct HttpRequest {
  std::string method;  // GET, POST or DELETE
  std::string url;
  HeaderSet::Map headers;
  std::string body;
  ReplyBody reply_body = ReplyBody::kRead;
};

struct HttpResponse {
  long status_code = 0;
  std::string status;  // "200 OK": the code and the reason phrase of the server's status line
  std::string body;    // empty when it was skipped
};

struct HttpTransport {
  net::ProxyPolicy proxy;
  // For each connect: lookup, TCP, proxy exchange and TLS. The request itself has no limit.
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(30);
  // The process's one TLS context, shared with the tunnels.
  net::SharedTlsContext tls;
};

// The largest response body read; a longer one fails the request. Skipped bodies have no bound.
inline constexpr size_t kMaxResponseBody = 1024 * 1024;

// Sends the request and waits, with no overall time limit, for the reply (its body only when
// asked for), following up to 10 redirects as RFC 9110 says. A redirect to another origin drops
// the platform's credentials. An error means no reply. Safe from several threads at once: each
// call runs its own event loop on the calling thread.
Result<HttpResponse> SendHttpRequest(const HttpTransport& transport, const HttpRequest& request);

}  // namespace qb
