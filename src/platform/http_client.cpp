#include "platform/http_client.h"

#include <cstdlib>
#include <memory>

#include "log/format.h"
#include "platform/libcurl.h"

namespace qb {
namespace {

struct CurlHandleDeleter {
  decltype(&curl_easy_cleanup) cleanup;
  void operator()(CURL* handle) const { cleanup(handle); }
};
struct CurlListDeleter {
  decltype(&curl_slist_free_all) free_all;
  void operator()(curl_slist* list) const { free_all(list); }
};

std::string Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

std::string_view ReasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// A header line must not be able to start another header or end the request head.
bool IsValidHeaderValue(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Keeps the reason phrase of the last status line (after any 1xx or proxy answers).
size_t CollectStatusLine(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    auto& reason = *static_cast<std::string*>(user);
    reason.clear();
    const size_t code_start = line.find(' ');
    const size_t reason_start = code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    if (reason_start != std::string_view::npos) {
      std::string_view r = line.substr(reason_start + 1);
      while (!r.empty() && (r.back() == '\r' || r.back() == '\n')) r.remove_suffix(1);
      reason = r;
    }
  }
  return size * count;
}

// The proxy the environment names for this URL, in the form libcurl takes.
std::string ProxyFromEnvironment(const std::string& url) {
  std::string proxy = url.rfind("https:", 0) == 0 ? Getenv("HTTPS_PROXY", "https_proxy")
                                                   : Getenv("HTTP_PROXY", "http_proxy");
  if (!proxy.empty() && proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace

std::string RedactUrlPassword(const std::string& url) {
  const size_t scheme_end = url.find("://");
  const size_t authority_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t authority_end = url.find_first_of("/?#", authority_start);
  const std::string_view authority =
      std::string_view(url).substr(authority_start, authority_end == std::string::npos ? std::string::npos
                                                                                          : authority_end - authority_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return url;
  const size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return url;
  return url.substr(0, authority_start + colon + 1) + "xxxxx" + url.substr(authority_start + at);
}

Result<HttpResponse> SendHttpRequest(const HttpTransport& transport, const HttpRequest& request) {
  const Result<LibCurl>& loaded = LoadLibCurl();
  if (!loaded) return loaded.error();
  const LibCurl& lib = *loaded;
  std::unique_ptr<CURL, CurlHandleDeleter> curl(lib.easy_init(), CurlHandleDeleter{lib.easy_cleanup});
  if (!curl) return Error("cannot create an HTTP client");
  CURL* h = curl.get();

  std::unique_ptr<curl_slist, CurlListDeleter> headers(nullptr, CurlListDeleter{lib.slist_free_all});
  for (const auto& [name, values] : request.headers) {
    for (const auto& value : values) {
      if (!IsValidHeaderValue(value)) return Errorf("invalid header field value for %s", name);
      // "Name;" sends a header with an empty value; "Name:" would remove it.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers.reset(lib.slist_append(headers.release(), line.c_str()));
    }
  }
  // libcurl adds "Expect: 100-continue" for larger bodies; the platform need not speak it.
  headers.reset(lib.slist_append(headers.release(), "Expect:"));

  std::string body;
  std::string reason;
  char error_text[CURL_ERROR_SIZE] = {};
  lib.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  lib.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "GET") lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (request.method == "POST" || !request.body.empty()) {
    lib.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, CollectStatusLine);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &reason);
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) lib.easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) lib.easy_setopt(h, CURLOPT_CAPATH, dir);

  // The proxy is always chosen here: an empty one keeps libcurl from reading the environment itself.
  const std::string proxy = transport.proxy ? *transport.proxy : ProxyFromEnvironment(request.url);
  // Likewise the exceptions: NO_PROXY applies only when the environment chose the proxy.
  const std::string no_proxy = transport.proxy ? "" : Getenv("NO_PROXY", "no_proxy");
  lib.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  lib.easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

  const CURLcode rc = lib.easy_perform(h);
  if (rc != CURLE_OK) {
    // The URL is shown without its password.
    const std::string detail = error_text[0] ? error_text : lib.easy_strerror(rc);
    return Errorf("%s %s: %s", request.method, RedactUrlPassword(request.url), detail);
  }
  HttpResponse response;
  lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status_code);
  if (reason.empty()) reason = ReasonPhrase(response.status_code);
  response.status = std::to_string(response.status_code) + (reason.empty() ? "" : " " + reason);
  response.body = std::move(body);
  return response;
}

}  // namespace qb
