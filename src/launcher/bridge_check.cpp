#include "launcher/bridge_check.h"

#include <algorithm>
#include <vector>

#include <boost/url/parse.hpp>

#include "common/ascii.h"
#include "common/go_format.h"
#include "common/join.h"
#include "common/texts.h"
#include "common/url_redact.h"
#include "launcher/failure_hints.h"
#include "launcher/launch_checks.h"
#include "launcher/settings.h"
#include "log/outside_text.h"
#include "log/writer.h"
#include "net/connection_probe.h"
#include "net/proxy_policy.h"
#include "os/system.h"
#include "platform/platform_client.h"
#include "platform/tunnel_url.h"

namespace qb {
namespace {

size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string_view Nearest(const std::string& key, const std::vector<std::string_view>& known_keys) {
  std::string_view best;
  size_t best_distance = SIZE_MAX;
  for (const auto known : known_keys) {
    const size_t d = EditDistance(key, AsciiLower(known));
    if (d < best_distance) best = known, best_distance = d;
  }
  return best;
}

class Report {
 public:
  // Every line is escaped whole: settings, paths and error texts come from outside, and none
  // may end a line early or forge another.
  void Line(const std::string& text) { WriteStdout(EscapeControls(text) + "\n"); }
  void Problem(const std::string& text, const std::string& hint = "") {
    Line("  PROBLEM: " + text);
    if (!hint.empty()) Line("    hint: " + hint);
    ++problems_;
  }
  void Problem(const Error& error) { Problem(error.text(), HintFor(error)); }
  int problems() const { return problems_; }

  int Finish() {
    Line(problems_ == 0 ? "Result: all checks passed" : Sprintf("Result: %d problem(s)", problems_));
    return problems_ == 0 ? 0 : 1;
  }

 private:
  int problems_ = 0;
};

// The settings file as the launch finds and reads it; nothing when there is none to use.
std::optional<std::pair<std::string, Settings>> CheckSettingsFile(Report& report, const BridgeCheckInputs& in) {
  const std::string& home = in.surroundings.home;
  auto path = LocateSettingsFile(in.configured, home, in.working_dir);
  if (!path) {
    if (!in.configured.empty()) {
      report.Problem(path.error().text(), SettingsFileMissingHint(in.configured, home, in.working_dir));
      return std::nullopt;
    }
    const SettingsSearch search = DescribeSettingsSearch(home, in.working_dir);
    report.Problem("no settings file");
    report.Line("    folders searched, in this order: " + Join(search.directories, ", "));
    report.Line("    names tried in each, in this order: " + Join(search.names, ", "));
    report.Line("    hint: " + SettingsSearchHint(search));
    return std::nullopt;
  }
  report.Line("Settings file: " + NativePath(path.value()));
  auto file = ReadSettingsFile(path.value());
  if (!file) {
    report.Problem(Sprintf("%s: %s", texts::kCannotReadConfig, file.error().text()),
                   HintText(FailureCause::kSettingsNotYaml, NativePath(path.value()) + ": " + file.error().text()));
    return std::nullopt;
  }
  return std::make_pair(std::move(path).value(), std::move(file).value());
}

// The checks the launch makes of its settings before it reaches the platform, with its rules.
void CheckLaunchRules(Report& report, const Settings& file, const LaunchSettings& settings) {
  if (settings.logfile.value.empty()) report.Problem(texts::kNoHomeDirectory);
  if (settings.apikey.value.empty()) {
    report.Problem("no quorbit-apikey in the settings and QUORBIT_API_KEY is not set");
  } else if (settings.user.value.empty() && IsOldApiKey(settings.apikey.value)) {
    report.Problem(texts::kUserRequired);
  }
  if (settings.project.value.empty()) {
    report.Problem("no quorbit-project in the settings");
  } else if (!IsProjectId(settings.project.value)) {
    report.Problem(Sprintf("%s: quorbit-project is not a UUID", texts::kInvalidProjectId));
  }
  if (!ParseBrowserName(settings.browser_name.value)) {
    report.Problem(Sprintf("%s: browserName is none of chrome, edge and firefox", texts::kUnknownBrowser));
  }
  if (auto version = ParseCypressVersion(settings.cypress_version.value); !version) {
    report.Problem(version.error().text());
  }
  const std::vector<std::string_view> known_keys = LaunchSettingKeys();
  for (const auto& key : file.Keys()) {
    const bool known = std::any_of(known_keys.begin(), known_keys.end(),
                                   [&](std::string_view known_key) { return AsciiLower(known_key) == key; });
    if (!known) report.Problem(Sprintf("unknown setting \"%s\": did you mean \"%s\"?", key, Nearest(key, known_keys)));
  }
  const Duration timeout = settings.session_timeout.value;
  if (timeout < std::chrono::seconds(10)) {
    report.Problem(
        Sprintf("sessionTimeout is %s, under 10s: a number without a unit counts nanoseconds (write 10m)", timeout));
  }
  const Duration keepalive = settings.keepalive_interval.value;
  if (keepalive > Duration(0) && keepalive < std::chrono::seconds(1)) {
    report.Problem(Sprintf(
        "keepaliveInterval is %s, under 1s: a number without a unit counts nanoseconds (write 30s; 0 sends none)",
        keepalive));
  }
}

struct Platform {
  std::string server;  // the base URI as the launch uses it
  std::string host;
  uint16_t port = 0;
  bool tls = false;
};

// The base URI's form: a scheme the launch speaks, a host, and no API key sent in clear.
std::optional<Platform> CheckBaseUri(Report& report, const std::string& base_uri) {
  Platform platform;
  platform.server = NormalisedServer(base_uri);
  auto parsed = boost::urls::parse_uri(platform.server);
  if (!parsed || parsed->host_address().empty()) {
    report.Problem("quorbit-baseuri is not a URL: " + RedactUrlPassword(platform.server));
    return std::nullopt;
  }
  if (platform.server != EncodeUserInfo(base_uri)) {
    report.Problem("quorbit-baseuri has no scheme: the launch takes it as " + RedactUrlPassword(platform.server) +
                   ", in clear; write https:// before it");
  }
  const std::string scheme = AsciiLower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    report.Problem("quorbit-baseuri's scheme is " + scheme + ": write https://");
    return std::nullopt;
  }
  platform.tls = scheme == "https";
  platform.host = parsed->host_address();
  platform.port = parsed->has_port() ? parsed->port_number() : (platform.tls ? 443 : 80);
  if (!platform.tls && !net::IsLoopbackHost(platform.host)) {
    report.Problem("quorbit-baseuri is plain http:// to " + platform.host +
                   ": the API key would travel in clear; write https://");
  }
  return platform;
}

// One authenticated GET of the API root; it tells a refused key from a wrong path and creates
// nothing on the platform.
void CheckApiKey(Report& report, const Platform& platform, const LaunchSettings& settings,
                 const std::optional<net::ProxyEndpoint>& rest_proxy) {
  PlatformSettings platform_settings;
  platform_settings.server = settings.base_uri.value;
  platform_settings.proxy = settings.proxy.value;
  SetIdentityHeaders(*platform_settings.headers, settings.user.value, settings.apikey.value);
  auto client = NewPlatformClient(std::make_shared<StringSink>(), platform_settings);
  if (!client) {
    report.Problem(client.error());
    return;
  }
  const std::string shown_url = "GET " + RedactUrlPassword(platform.server);
  auto reply = GetApiRoot(*client.value());
  if (reply && reply->status_code == 200) {
    report.Line(Sprintf("  API key: accepted (%s answered %s)", shown_url, reply->status));
    return;
  }
  if (!reply) {
    report.Problem(reply.error());
  } else {
    Error refused = Errorf("%s answered %s", shown_url, OutsideText(reply->status, 100));
    report.Problem(std::move(refused).WithHttpStatus(reply->status_code));
  }
  // A TLS server answers plain HTTP with an error or not at all.
  if (!platform.tls) {
    auto tls = net::ProbeConnection(platform.host, platform.port, true, rest_proxy);
    if (tls || tls.error().kind() == ErrorKind::kCertificateUntrusted) {
      report.Line("    hint: " +
                  HintText(FailureCause::kPlainHttpToTls, net::JoinHostPort(platform.host, platform.port)));
    }
  }
}

}  // namespace

int RunBridgeCheck(const BridgeCheckInputs& inputs) {
  Report report;
  auto found = CheckSettingsFile(report, inputs);
  if (!found) return report.Finish();
  const Settings& file = found->second;
  const LaunchSettings settings = ReadLaunchSettings(file, inputs.surroundings);
  report.Line("Log file: " + NativePath(settings.logfile.value));

  report.Line("Settings:");
  for (const auto& shown : ShowLaunchSettings(settings)) report.Line(Sprintf("  %s: %s", shown.key, shown.text));
  CheckLaunchRules(report, file, settings);

  report.Line("Connections:");
  auto policy = net::ProxyPolicy::Make(settings.proxy.value);
  if (!policy) {
    report.Problem(Sprintf(texts::kInvalidProxyUrl, policy.error().text()));
    return report.Finish();
  }
  const auto platform = CheckBaseUri(report, settings.base_uri.value);
  if (!platform) return report.Finish();
  auto tunnel = TunnelURL(platform->server, SessionId("ID"), "cdptunnel");
  const struct {
    const char* name;
    std::string url;
  } connections[] = {{"REST calls", platform->server}, {"tunnels", tunnel ? tunnel.value() : ""}};
  std::optional<net::ProxyEndpoint> rest_proxy;
  for (const auto& c : connections) {
    auto choice = policy->ForUrl(c.url);
    if (!choice) {
      report.Problem(Sprintf("%s: %s", c.name, choice.error().text()));
      continue;
    }
    const std::string via =
        choice->proxy ? "through " + choice->proxy->Display() + " (" + choice->reason + ")" : choice->reason;
    report.Line(Sprintf("  %s to %s: %s", c.name, RedactUrlPassword(c.url), via));
    if (c.name == std::string_view("REST calls")) rest_proxy = choice->proxy;
  }

  const std::string endpoint = net::JoinHostPort(platform->host, platform->port);
  auto probe = net::ProbeConnection(platform->host, platform->port, platform->tls, rest_proxy);
  if (!probe) {
    report.Problem(Error(Sprintf("connection to %s: %s", endpoint, probe.error().text()), probe.error()));
    return report.Finish();
  }
  if (platform->tls) {
    report.Line(Sprintf("  TLS connection to %s: verified, certificate %s (roots: %s)", endpoint,
                        probe->certificate_subject, probe->roots));
  } else {
    report.Line(Sprintf("  connection to %s: connected (no TLS)", endpoint));
  }
  if (!settings.apikey.value.empty()) CheckApiKey(report, *platform, settings, rest_proxy);
  return report.Finish();
}

}  // namespace qb
