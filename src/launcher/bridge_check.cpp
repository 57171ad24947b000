#include "launcher/bridge_check.h"

#include <algorithm>
#include <vector>

#include <boost/url/parse.hpp>

#include "common/ascii.h"
#include "common/go_format.h"
#include "common/texts.h"
#include "common/url_redact.h"
#include "log/outside_text.h"
#include "log/writer.h"
#include "net/connection_probe.h"
#include "net/proxy_policy.h"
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
  void Problem(const std::string& text) {
    Line("  PROBLEM: " + text);
    ++problems_;
  }
  int problems() const { return problems_; }

 private:
  int problems_ = 0;
};

}  // namespace

int RunBridgeCheck(const std::string& settings_path, const Settings& file, const LaunchSettings& settings) {
  Report report;
  report.Line("Settings file: " + settings_path);
  report.Line("Log file: " + settings.logfile.value);

  report.Line("Settings:");
  for (const auto& shown : ShowLaunchSettings(settings)) report.Line(Sprintf("  %s: %s", shown.key, shown.text));
  if (settings.apikey.value.empty()) {
    report.Problem("no quorbit-apikey in the settings and QUORBIT_API_KEY is not set");
  }
  if (settings.project.value.empty()) report.Problem("no quorbit-project in the settings");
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

  report.Line("Connections:");
  auto policy = net::ProxyPolicy::Make(settings.proxy.value);
  if (!policy) {
    report.Problem(Sprintf(texts::kInvalidProxyUrl, policy.error().text()));
    report.Line(Sprintf("Result: %d problem(s)", report.problems()));
    return 1;
  }
  std::string server = settings.base_uri.value;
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
