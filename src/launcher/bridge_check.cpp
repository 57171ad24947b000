#include "launcher/bridge_check.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/url/parse.hpp>

#include "common/ascii.h"
#include "common/go_format.h"
#include "common/texts.h"
#include "common/url_redact.h"
#include "launcher/setting_defaults.h"
#include "log/writer.h"
#include "net/connection_probe.h"
#include "net/proxy_policy.h"
#include "platform/tunnel_url.h"

namespace qb {
namespace {

struct KnownSetting {
  std::string_view name;
  bool secret;
  std::string_view default_value;  // what the bridge uses when the key is missing
};

constexpr std::array<KnownSetting, 12> kKnownSettings = {{
    {"quorbit-apikey", true, ""},
    {"quorbit-user", false, ""},
    {"quorbit-project", false, ""},
    {"quorbit-baseuri", false, ""},
    {"proxy", false, ""},
    {"browserName", false, setting_defaults::kBrowserName},
    {"version", false, setting_defaults::kVersion},
    {"platform", false, setting_defaults::kPlatform},
    {"cypressVersion", false, setting_defaults::kCypressVersion},
    {"verbose", false, "false"},
    {"sessionTimeout", false, ""},
    {"logfile", false, ""},
}};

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

std::string_view Nearest(const std::string& key) {
  std::string_view best;
  size_t best_distance = SIZE_MAX;
  for (const auto& known : kKnownSettings) {
    const size_t d = EditDistance(key, AsciiLower(known.name));
    if (d < best_distance) best = known.name, best_distance = d;
  }
  return best;
}

class Report {
 public:
  void Line(const std::string& text) { WriteStdout(text + "\n"); }
  void Problem(const std::string& text) {
    Line("  PROBLEM: " + text);
    ++problems_;
  }
  int problems() const { return problems_; }

 private:
  int problems_ = 0;
};

}  // namespace

int RunBridgeCheck(const Settings& settings, const BridgeCheckInput& input) {
  Report report;
  report.Line("Settings file: " + input.settings_path);
  report.Line("Log file: " + input.log_path);

  report.Line("Settings:");
  for (const auto& known : kKnownSettings) {
    std::string value = settings.Text(known.name);
    if (known.name == "quorbit-apikey" && value.empty() && !input.apikey.empty()) value = "(from QUORBIT_API_KEY)";
    if (known.name == "quorbit-baseuri" && value.empty()) value = "(default) " + input.base_uri;
    if (known.name == "logfile" && value.empty()) value = "(default) " + input.log_path;
    if (known.name == "sessionTimeout" && value.empty()) {
      value = Sprintf("(default) %s", setting_defaults::kSessionTimeout);
    }
    if (value.empty() && !known.default_value.empty()) value = "(default) " + std::string(known.default_value);
    if (known.secret && !value.empty() && !value.starts_with("(")) value = "xxxxx";
    report.Line(Sprintf("  %s: %s", known.name, RedactUrlPassword(value)));
  }
  if (input.apikey.empty()) report.Problem("no quorbit-apikey in the settings and QUORBIT_API_KEY is not set");
  if (settings.Text("quorbit-project").empty()) report.Problem("no quorbit-project in the settings");
  for (const auto& key : settings.Keys()) {
    const bool known = std::any_of(kKnownSettings.begin(), kKnownSettings.end(),
                                   [&](const KnownSetting& k) { return AsciiLower(k.name) == key; });
    if (!known) report.Problem(Sprintf("unknown setting \"%s\": did you mean \"%s\"?", key, Nearest(key)));
  }
  const Duration timeout = settings.DurationOf("sessionTimeout");
  if (timeout != Duration(0) && timeout < std::chrono::seconds(10)) {
    report.Problem(
        Sprintf("sessionTimeout is %s, under 10s: a number without a unit counts nanoseconds (write 10m)", timeout));
  }

  report.Line("Connections:");
  auto policy = net::ProxyPolicy::Make(settings.Text("proxy"));
  if (!policy) {
    report.Problem(Sprintf(texts::kInvalidProxyUrl, policy.error().text()));
    report.Line(Sprintf("Result: %d problem(s)", report.problems()));
    return 1;
  }
  std::string server = input.base_uri;
  if (server.size() < 4 || !server.starts_with("http")) server = "http://" + server;
  auto tunnel = TunnelURL(server, "ID", "cdptunnel");
  const struct {
    const char* name;
    std::string url;
  } connections[] = {{"REST calls", server}, {"tunnels", tunnel ? tunnel.value() : ""}};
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

  auto parsed = boost::urls::parse_uri(server);
  if (!parsed || parsed->host_address().empty()) {
    report.Problem("quorbit-baseuri is not a URL: " + RedactUrlPassword(server));
  } else {
    const bool tls = parsed->scheme() == "https";
    const std::string host = parsed->host_address();
    const uint16_t port = parsed->has_port() ? parsed->port_number() : (tls ? 443 : 80);
    auto probe = net::ProbeConnection(host, port, tls, rest_proxy);
    if (!probe) {
      report.Problem(Sprintf("connection to %s: %s", net::JoinHostPort(host, port), probe.error().text()));
    } else if (tls) {
      report.Line(Sprintf("  TLS connection to %s: verified, certificate %s (roots: %s)", net::JoinHostPort(host, port),
                          probe->certificate_subject, probe->roots));
    } else {
      report.Line(Sprintf("  connection to %s: connected (no TLS)", net::JoinHostPort(host, port)));
    }
  }
  report.Line(report.problems() == 0 ? "Result: all checks passed"
                                     : Sprintf("Result: %d problem(s)", report.problems()));
  return report.problems() == 0 ? 0 : 1;
}

}  // namespace qb
