#include "net/proxy_policy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/ascii.h"
#include "common/go_format.h"
#include "common/url_redact.h"

namespace qb::net {
namespace {

namespace urls = boost::urls;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// The bytes of an IP address, or nothing for a name.
std::optional<std::vector<uint8_t>> AddressBytes(std::string_view text) {
  if (text.size() > 1 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    const auto bytes = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  const auto bytes = v6.to_bytes();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool PrefixMatches(const std::vector<uint8_t>& address, const std::vector<uint8_t>& network, int bits) {
  if (address.size() != network.size()) return false;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((address[i] & mask) != (network[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(std::string_view host) {
  const std::string name = AsciiLower(host);
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  const auto bytes = AddressBytes(host);
  if (!bytes) return false;
  if (bytes->size() == 4) return (*bytes)[0] == 127;
  return PrefixMatches(*bytes, std::vector<uint8_t>(16, 0), 127) && bytes->back() == 1;
}

// Percent-encodes what a user may have typed unencoded in the user information, which ends at
// the last "@" (a proxy URL has no path): "corp:p@ss/1@host" is user corp, password "p@ss/1".
// A "%" is kept, so an encoded password stays as it is.
std::string EncodeUserInfo(const std::string& url) {
  const size_t start = url.find("://") + 3;
  const size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return url;
  const auto encode = [](std::string_view part) {
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=%";
    std::string out;
    for (const char c : part) {
      const auto b = static_cast<unsigned char>(c);
      if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || kKept.find(c) != kKept.npos) {
        out += c;
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += {'%', kHex[b >> 4], kHex[b & 15]};
      }
    }
    return out;
  };
  const std::string_view userinfo = std::string_view(url).substr(start, at - start);
  const size_t colon = userinfo.find(':');
  std::string out = url.substr(0, start) + encode(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) {
    out += ':';
    out += encode(userinfo.substr(colon + 1));
  }
  return out + url.substr(at);
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

std::string ProxyEndpoint::Address() const { return JoinHostPort(host, port); }

std::string ProxyEndpoint::Display() const {
  std::string out = kind == Kind::kHttp ? "http://" : "socks5://";
  if (has_user) out += user + (has_password ? ":xxxxx" : "") + "@";
  return out + Address();
}

Result<ProxyEndpoint> ParseProxyUrl(std::string_view text_in) {
  std::string text(Trim(text_in));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto failed = [&](std::string_view why) {
    return Error(Sprintf("parse %s: %s", RedactUrlPassword(text), why));
  };
  const std::string encoded = EncodeUserInfo(text);
  auto parsed = urls::parse_uri(encoded);
  if (!parsed) return failed(parsed.error().message());
  const urls::url_view& u = *parsed;
  ProxyEndpoint p;
  const std::string scheme = AsciiLower(u.scheme());
  if (scheme == "http") {
    p.kind = ProxyEndpoint::Kind::kHttp;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    p.kind = ProxyEndpoint::Kind::kSocks5;
  } else {
    return Error(Sprintf("proxy: unknown scheme: %s", scheme));
  }
  p.host = u.host_address();
  if (p.host.empty()) return failed("the proxy URL has no host");
  p.port = u.has_port() ? u.port_number() : (p.kind == ProxyEndpoint::Kind::kHttp ? 80 : 1080);
  if (p.port == 0) return failed("invalid port");
  p.has_user = u.has_userinfo();
  p.has_password = u.has_password();
  p.user = u.user();
  p.password = u.password();
  return p;
}

std::string ProxyPolicy::ProcessEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Result<ProxyPolicy> ProxyPolicy::Make(std::string_view setting, const Environment& environment) {
  ProxyPolicy policy;
  if (!Trim(setting).empty()) {
    auto parsed = ParseProxyUrl(setting);
    if (!parsed) return std::move(parsed).error();
    policy.setting_ = std::move(parsed).value();
    return policy;
  }
  // Upper case first, as most tools read them.
  const auto lookup = [&](const char* upper, const char* lower) -> std::optional<EnvironmentProxy> {
    for (const char* name : {upper, lower}) {
      const std::string value(Trim(environment(name)));
      if (value.empty()) continue;
      EnvironmentProxy found{name, std::nullopt, ""};
      auto parsed = ParseProxyUrl(value);
      if (parsed) {
        found.proxy = std::move(parsed).value();
      } else {
        found.error = Sprintf("invalid proxy in %s (%s)", name, parsed.error().text());
      }
      return found;
    }
    return std::nullopt;
  };
  policy.https_ = lookup("HTTPS_PROXY", "https_proxy");
  policy.http_ = lookup("HTTP_PROXY", "http_proxy");
  policy.all_ = lookup("ALL_PROXY", "all_proxy");

  std::string no_proxy = environment("NO_PROXY");
  if (Trim(no_proxy).empty()) no_proxy = environment("no_proxy");
  size_t start = 0;
  while (start <= no_proxy.size()) {
    const size_t end = std::min(no_proxy.find(',', start), no_proxy.size());
    const std::string entry = AsciiLower(Trim(std::string_view(no_proxy).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") {
      policy.no_proxy_all_ = true;
      continue;
    }
    Exception rule;
    rule.text = entry;
    std::string host = entry;
    if (const size_t slash = host.find('/'); slash != std::string::npos) {
      // CIDR: an address and a prefix length.
      const auto bytes = AddressBytes(host.substr(0, slash));
      const std::string bits = host.substr(slash + 1);
      if (!bytes || bits.size() > 3 || !AllDigits(bits)) continue;
      rule.network = *bytes;
      rule.prefix_bits = std::stoi(bits);
      if (rule.prefix_bits > static_cast<int>(8 * bytes->size())) continue;
      policy.no_proxy_.push_back(std::move(rule));
      continue;
    }
    // A port after the host: "host:port", "[v6]:port"; a bare IPv6 address has several colons.
    const size_t colon = host.rfind(':');
    const bool bracketed = !host.empty() && host.front() == '[';
    if (colon != std::string::npos && (bracketed || host.find(':') == colon)) {
      const std::string port = host.substr(colon + 1);
      if (port.size() <= 5 && AllDigits(port)) {
        const int number = std::stoi(port);
        if (number > 0 && number < 65536) {
          rule.port = static_cast<uint16_t>(number);
          host = host.substr(0, colon);
        }
      }
    }
    if (auto bytes = AddressBytes(host)) {
      rule.prefix_bits = static_cast<int>(8 * bytes->size());
      rule.network = std::move(*bytes);
    } else {
      // ".example.com", "*.example.com" and "example.com" all take the domain and its subdomains.
      while (!host.empty() && (host.front() == '*' || host.front() == '.')) host.erase(0, 1);
      while (!host.empty() && host.back() == '.') host.pop_back();
      if (host.empty()) continue;
      rule.host = host;
    }
    policy.no_proxy_.push_back(std::move(rule));
  }
  return policy;
}

const ProxyPolicy::Exception* ProxyPolicy::Excepted(std::string_view host_in, uint16_t port) const {
  std::string host = AsciiLower(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();
  const auto address = AddressBytes(host);
  for (const auto& rule : no_proxy_) {
    if (rule.port != 0 && rule.port != port) continue;
    if (rule.host.empty()) {
      if (address && PrefixMatches(*address, rule.network, rule.prefix_bits)) return &rule;
    } else if (!address && (host == rule.host || host.ends_with("." + rule.host))) {
      return &rule;
    }
  }
  return nullptr;
}

Result<ProxyChoice> ProxyPolicy::For(std::string_view scheme_in, std::string_view host, uint16_t port) const {
  if (setting_) return ProxyChoice{setting_, "the proxy setting"};
  const std::string scheme = AsciiLower(scheme_in);
  const bool secure = scheme == "https" || scheme == "wss";
  const auto& chosen = secure ? (https_ ? https_ : all_) : (http_ ? http_ : all_);
  if (!chosen) return ProxyChoice{std::nullopt, "direct: no proxy setting and no proxy in the environment"};
  if (IsLoopback(host)) return ProxyChoice{std::nullopt, "direct: a loopback address never uses an environment proxy"};
  if (no_proxy_all_) return ProxyChoice{std::nullopt, "direct: NO_PROXY is \"*\""};
  if (const Exception* rule = Excepted(host, port)) {
    return ProxyChoice{std::nullopt, Sprintf("direct: NO_PROXY has \"%s\"", rule->text)};
  }
  if (!chosen->proxy) return Error(chosen->error);
  return ProxyChoice{chosen->proxy, Sprintf("from %s", chosen->variable)};
}

Result<ProxyChoice> ProxyPolicy::ForUrl(std::string_view url) const {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return Error(Sprintf("parse %s: %s", RedactUrlPassword(std::string(url)), parsed.error().message()));
  const std::string scheme = AsciiLower(parsed->scheme());
  const bool secure = scheme == "https" || scheme == "wss";
  const uint16_t port = parsed->has_port() ? parsed->port_number() : (secure ? 443 : 80);
  return For(scheme, parsed->host_address(), port);
}

bool IsLoopbackHost(std::string_view host) { return IsLoopback(host); }

}  // namespace qb::net
