#include "platform/tunnel_url.h"

#include <boost/url/parse.hpp>

#include "common/go_format.h"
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

Result<std::string> TunnelURL(std::string_view server, const SessionId& session_id, std::string_view kind) {
  auto segment = session_id.PathSegment();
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
