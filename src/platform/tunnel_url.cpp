#include "platform/tunnel_url.h"

#include <boost/url/parse.hpp>

#include "common/go_format.h"
#include "log/outside_text.h"
#include "platform/http_client.h"

namespace qb {
namespace {

bool EndsWithPort(std::string_view host) {
  size_t digits = 0;
  while (digits < host.size() && host[host.size() - 1 - digits] >= '0' && host[host.size() - 1 - digits] <= '9') {
    ++digits;
  }
  return digits > 0 && digits < host.size() && host[host.size() - 1 - digits] == ':';
}

}  // namespace

Result<std::string> SessionIdSegment(std::string_view id) {
  if (id.size() > kMaxSessionIdBytes) {
    return Errorf("invalid session id: longer than %d bytes", kMaxSessionIdBytes);
  }
  if (id == "." || id == "..") return Errorf("invalid session id \"%s\"", id);
  std::string segment;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return Errorf("invalid session id \"%s\": control character", EscapeControls(id));
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      segment += ch;
    } else {
      segment += Sprintf("%%%02X", static_cast<unsigned>(c));
    }
  }
  return segment;
}

Result<std::string> TunnelURL(std::string_view server, std::string_view session_id, std::string_view kind) {
  auto segment = SessionIdSegment(session_id);
  if (!segment) return std::move(segment).error();
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed) return Errorf("parse %s: %s", RedactUrlPassword(std::string(server)), parsed.error().message());
  std::string scheme(parsed->scheme());
  if (const size_t at = scheme.find("http"); at != std::string::npos) scheme.replace(at, 4, "ws");
  std::string host(parsed->encoded_host_and_port());
  if (!EndsWithPort(host)) host += scheme == "wss" ? ":443" : ":80";
  std::string url = scheme + "://";
  if (parsed->has_userinfo()) url += std::string(parsed->encoded_userinfo()) + "@";
  url += host;
  url += parsed->encoded_path();
  url += "/connect/cypress/";
  url += segment.value();
  url += "/";
  url += kind;
  return url;
}

}  // namespace qb
