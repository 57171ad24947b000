#include "platform/platform_client.h"

#include <boost/url/parse.hpp>

#include "common/texts.h"
#include "log/outside_text.h"
#include "platform/start_cypress_dto.h"
#include "platform/tunnel_url.h"

namespace qb {

Result<HttpResponse> PlatformClient::Send(std::string method, const std::string& url, ReplyBody reply_body,
                                          std::string body) const {
  return SendHttpRequest(
      transport, HttpRequest{std::move(method), url, settings.headers->Snapshot(), std::move(body), reply_body});
}

Result<HttpResponse> PlatformClient::CreateSession(const CypressConfig& cypress) const {
  const std::string body = StartCypressDTO::From(cypress).ToJson();
  settings.headers->Set("Content-Type", "application/json");
  return Send("POST", settings.server + "/connect/cypress", ReplyBody::kRead, body);
}

SessionId PlatformClient::CreatedSessionId(const HttpResponse& reply) {
  return SessionId(DecodeFirstJsonString(reply.body).value_or(""));
}

Result<HttpResponse> PlatformClient::SendHeartbeat(const SessionId& id) const {
  auto segment = id.PathSegment();
  if (!segment) return std::move(segment).error();
  return Send("GET", settings.server + "/heartbeat/cypress/" + segment.value(), ReplyBody::kSkip);
}

Result<HttpResponse> PlatformClient::DeleteSession(const SessionId& id) const {
  auto segment = id.PathSegment();
  if (!segment) return std::move(segment).error();
  settings.headers->Set("Content-Type", "application/json");
  return Send("DELETE", settings.server + "/connect/cypress/" + segment.value(), ReplyBody::kSkip);
}

std::string PlatformClient::SessionUrlForLog(const SessionId& id) const {
  auto segment = id.PathSegment();
  return RedactUrlPassword(settings.server + "/connect/cypress/" + (segment ? segment.value() : id.ForLog()));
}

Result<std::string> PlatformClient::TunnelUrl(const SessionId& id, std::string_view kind) const {
  return TunnelURL(settings.server, id, kind);
}

std::string NormalisedServer(std::string server) {
  if (server.size() < 4 || !server.starts_with("http")) server = "http://" + server;
  return EncodeUserInfo(server);
}

void SetIdentityHeaders(HeaderSet& headers, const std::string& user, const std::string& apikey) {
  if (!user.empty()) headers.Set("Quorbit.user", user);
  headers.Set("Quorbit.api-Token", apikey);
}

Result<HttpResponse> GetApiRoot(const PlatformClient& client) {
  return client.Send("GET", client.settings.server, ReplyBody::kSkip);
}

Result<std::shared_ptr<PlatformClient>> NewPlatformClient(std::shared_ptr<OutputSink> log_sink,
                                                          PlatformSettings& settings) {
  settings.server = NormalisedServer(std::move(settings.server));
  if (auto parsed = boost::urls::parse_uri_reference(settings.server); !parsed) {
    return Errorf("parse %s: %s", RedactUrlPassword(settings.server), parsed.error().message());
  }

  auto client =
      std::make_shared<PlatformClient>(PlatformClient{Logger(std::move(log_sink), texts::kClientPrefix), {}, {}});
  client->logger.set_info(true);
  client->logger.set_debug(settings.verbose);

  // One policy for every connection: the setting, or the environment read once here.
  auto policy = net::ProxyPolicy::Make(settings.proxy);
  if (!policy) return Errorf(texts::kInvalidProxyUrl, policy.error().text());
  client->transport.proxy = std::move(policy).value();
  for (const auto& warning : client->transport.proxy.warnings()) client->logger.Infof("%s", EscapeControls(warning));
  client->transport.tls = net::SharedTlsContext::Load();

  client->settings = settings;
  return client;
}

}  // namespace qb
