#include "net/proxy_policy.h"

#include <map>

#include <gtest/gtest.h>

namespace qb::net {
namespace {

ProxyPolicy::Environment Env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  };
}

// "direct" or the proxy's display form.
std::string Chosen(const ProxyPolicy& policy, const std::string& url) {
  auto choice = policy.ForUrl(url);
  if (!choice) return "error: " + choice.error().text();
  return choice->proxy ? choice->proxy->Display() : "direct";
}

TEST(ProxyUrlTest, ParsesTheFormsUsersWrite) {
  const struct {
    std::string text;
    std::string display;  // empty: an error
    std::string user;
    std::string password;
  } cases[] = {
      {"http://proxy:3128", "http://proxy:3128", "", ""},
      {"proxy:3128", "http://proxy:3128", "", ""},
      {"corp:secret@proxy:3128", "http://corp:xxxxx@proxy:3128", "corp", "secret"},
      {"http://corp:p@ss!1@proxy:3128", "http://corp:xxxxx@proxy:3128", "corp", "p@ss!1"},
      {"http://corp:a/b?c#d@proxy", "http://corp:xxxxx@proxy:80", "corp", "a/b?c#d"},
      {"http://corp:p%40ss@proxy:3128", "http://corp:xxxxx@proxy:3128", "corp", "p@ss"},
      {"socks5://u:p@[::1]:1080", "socks5://u:xxxxx@[::1]:1080", "u", "p"},
      {"socks5h://gate", "socks5://gate:1080", "", ""},
      {"HTTP://Proxy:8080/", "http://Proxy:8080", "", ""},
      {"https://corp:secret@proxy", "https://corp:xxxxx@proxy:443", "corp", "secret"},
      {"ftp://proxy:21", "", "", ""},
      {"http://corp:secret@bad host:3128", "", "", ""},
      {"http://:3128", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseProxyUrl(c.text);
    if (c.display.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().text().find("secret"), std::string::npos) << parsed.error().text();
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().text();
    EXPECT_EQ(parsed->Display(), c.display);
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
  }
}

TEST(ProxyPolicyTest, SettingWinsOverTheEnvironmentForEveryTarget) {
  auto policy = ProxyPolicy::Make("corp:secret@gate:3128", Env({{"HTTPS_PROXY", "http://env:1"}, {"NO_PROXY", "*"}}));
  ASSERT_TRUE(policy.ok());
  for (const char* url : {"https://api.example.com/v1", "ws://127.0.0.1:80/x", "wss://localhost/x"}) {
    EXPECT_EQ(Chosen(*policy, url), "http://corp:xxxxx@gate:3128") << url;
  }
  EXPECT_FALSE(ProxyPolicy::Make("ftp://gate", Env({})).ok());
}

TEST(ProxyPolicyTest, EnvironmentBySchemeWithNoProxyRules) {
  const std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", "secure:3128"},
      {"http_proxy", "http://plain:3128"},
      {"NO_PROXY", "internal.example.com, .corp.test,10.0.0.0/8, 192.168.1.7,fd00::/8,svc:8443,[2001:db8::1]:443"},
  };
  auto policy = ProxyPolicy::Make("", Env(env));
  ASSERT_TRUE(policy.ok());
  const struct {
    std::string url;
    std::string chosen;
  } cases[] = {
      {"https://api.example.com/", "http://secure:3128"},
      {"wss://api.example.com/", "http://secure:3128"},
      {"http://api.example.com/", "http://plain:3128"},
      {"ws://api.example.com/", "http://plain:3128"},
      // host, and its subdomains, with or without a leading dot
      {"https://internal.example.com/", "direct"},
      {"https://a.internal.example.com/", "direct"},
      {"https://xinternal.example.com/", "http://secure:3128"},
      {"https://corp.test/", "direct"},
      {"https://deep.sub.corp.test./", "direct"},
      {"https://INTERNAL.example.com/", "direct"},
      // addresses and networks
      {"https://10.20.30.40/", "direct"},
      {"https://11.0.0.1/", "http://secure:3128"},
      {"https://192.168.1.7/", "direct"},
      {"https://192.168.1.8/", "http://secure:3128"},
      {"https://[fd12::1]/", "direct"},
      {"https://[fe80::1]/", "http://secure:3128"},
      // host:port rules take only that port
      {"https://svc:8443/", "direct"},
      {"https://svc/", "http://secure:3128"},
      {"https://[2001:db8::1]/", "direct"},
      {"https://[2001:db8::1]:8443/", "http://secure:3128"},
      // loopback never goes through an environment proxy
      {"http://127.0.0.1:9000/", "direct"},
      {"wss://127.5.6.7/", "direct"},
      {"https://localhost:8443/", "direct"},
      {"ws://[::1]:80/", "direct"},
  };
  for (const auto& c : cases) EXPECT_EQ(Chosen(*policy, c.url), c.chosen) << c.url;
}

TEST(ProxyPolicyTest, AllProxyFallbackStarAndInvalidEnvironmentValues) {
  auto fallback = ProxyPolicy::Make("", Env({{"all_proxy", "socks5://gate:1080"}, {"HTTP_PROXY", "plain:1"}}));
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(Chosen(*fallback, "https://x.example/"), "socks5://gate:1080");
  EXPECT_EQ(Chosen(*fallback, "http://x.example/"), "http://plain:1");

  auto star = ProxyPolicy::Make("", Env({{"HTTPS_PROXY", "gate:1"}, {"no_proxy", "*"}}));
  ASSERT_TRUE(star.ok());
  EXPECT_EQ(Chosen(*star, "https://x.example/"), "direct");

  auto none = ProxyPolicy::Make("", Env({}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(Chosen(*none, "https://x.example/"), "direct");

  // A variable that does not parse is skipped, as other clients skip it: its connections go
  // directly (not through ALL_PROXY), with one warning that shows no password.
  const struct {
    std::map<std::string, std::string> env;
    std::string warning;
  } broken_cases[] = {
      {{{"HTTPS_PROXY", "ftp://u:hidden@gate"}}, "HTTPS_PROXY is not a proxy URL (proxy: unknown "},
      {{{"HTTPS_PROXY", "http://u:hidden@bad host:1"}, {"ALL_PROXY", "http://all:1"}},
       "HTTPS_PROXY is not a proxy URL (parse http://u:xxxxx@bad host:1: "},
      {{{"https_proxy", "http://:3128"}}, "https_proxy is not a proxy URL (parse http://:3128: "},
  };
  for (const auto& c : broken_cases) {
    SCOPED_TRACE(c.warning);
    auto broken = ProxyPolicy::Make("", Env(c.env));
    ASSERT_TRUE(broken.ok());
    EXPECT_EQ(Chosen(*broken, "https://x.example/"), "direct");
    auto choice = broken->ForUrl("https://x.example/");
    ASSERT_TRUE(choice.ok());
    ASSERT_EQ(broken->warnings().size(), 1u);
    EXPECT_EQ(choice->reason, "direct: " + broken->warnings()[0].substr(0, broken->warnings()[0].rfind(", so it")));
    EXPECT_EQ(broken->warnings()[0].rfind(c.warning, 0), 0u) << broken->warnings()[0];
    EXPECT_EQ(broken->warnings()[0].find("hidden"), std::string::npos) << broken->warnings()[0];
    EXPECT_EQ(choice->reason.find("hidden"), std::string::npos) << choice->reason;
  }
  auto https_proxy = ProxyPolicy::Make("", Env({{"HTTPS_PROXY", "https://u:hidden@gate"}}));
  ASSERT_TRUE(https_proxy.ok());
  EXPECT_EQ(Chosen(*https_proxy, "wss://x.example/"), "https://u:xxxxx@gate:443");
  EXPECT_TRUE(https_proxy->warnings().empty());
}

}  // namespace
}  // namespace qb::net
