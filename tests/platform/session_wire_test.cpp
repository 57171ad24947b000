// What the bridge puts on the wire for the platform: the creation body, the tunnel URLs, and
// the reading of the creation reply.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "platform/http_client.h"
#include "platform/start_cypress_dto.h"
#include "platform/tunnel_url.h"

namespace qb {
namespace {

TEST(StartCypressDTOTest, ChromeBodyHasMembersInOrderAndNoSlot) {
  CypressConfig config;
  config.project_id = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  config.browser = {"CHROME", "90", "WINDOWS_10_64"};
  config.browser_cli_args = "--remote-debugging-port=41235 --proxy-server=http://localhost:23456";
  config.cdp_port = 41235;
  config.satellite_proxy_port = 23456;
  config.local_proxy_port = 39453;
  config.marionette_port = -1;
  config.foxdriver_port = -2;
  EXPECT_EQ(StartCypressDTO::From(config).ToJson(),
            R"({"projectId":"1b4e28ba-2fa1-11d2-883f-0016d3cca427","browser":{"browserType":"CHROME","version":"90",)"
            R"("platform":"WINDOWS_10_64"},"browserArgs":"--remote-debugging-port=41235 )"
            R"(--proxy-server=http://localhost:23456","cdpPort":41235,"proxyPort":23456,"marionettePort":-1,)"
            R"("foxDriverPort":-2})");
  config.slot_id = "slot-1";
  EXPECT_NE(
      StartCypressDTO::From(config).ToJson().find(R"("platform":"WINDOWS_10_64"},"slotId":"slot-1","browserArgs")"),
      std::string::npos);
}

TEST(JsonQuoteTest, EscapesLikeTheHtmlSafeEncoder) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"<-loopback> & co", R"("\u003c-loopback\u003e \u0026 co")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad \xff\xfe end", R"("bad \ufffd\ufffd end")"},
      {"\xC3", R"("\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\x7f", "\"\x7f\""},
      {"--simulate-outdated-no-au='Tue, 31 Dec 2099 23:59:59 GMT'",
       R"("--simulate-outdated-no-au='Tue, 31 Dec 2099 23:59:59 GMT'")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out) << c.in;
}

TEST(DecodeFirstJsonStringTest, TakesTheFirstValueWhenItIsAString) {
  EXPECT_EQ(DecodeFirstJsonString(R"("abc-123")"), "abc-123");
  EXPECT_EQ(DecodeFirstJsonString(" \n\"abc\" trailing {junk"), "abc");
  EXPECT_EQ(DecodeFirstJsonString(R"("a\u00e9\"b")"), "a\xC3\xA9\"b");
  for (const char* not_text : {"", "42", "{\"id\":\"x\"}", "[\"x\"]", "null", "plain text", "\"unterminated"}) {
    EXPECT_FALSE(DecodeFirstJsonString(not_text).has_value()) << not_text;
  }
}

TEST(TunnelURLTest, MakesWebSocketURLsWithPorts) {
  const struct {
    const char* server;
    const char* url;
  } cases[] = {
      {"https://api.example", "wss://api.example:443/connect/cypress/ID/cdptunnel"},
      {"https://api.example/api/v1", "wss://api.example:443/api/v1/connect/cypress/ID/cdptunnel"},
      {"http://h:8080/base", "ws://h:8080/base/connect/cypress/ID/cdptunnel"},
      {"http://h/", "ws://h:80//connect/cypress/ID/cdptunnel"},
      {"http://[::1]/x", "ws://[::1]:80/x/connect/cypress/ID/cdptunnel"},
      {"httpx://h", "wsx://h:80/connect/cypress/ID/cdptunnel"},
  };
  for (const auto& c : cases) {
    auto url = TunnelURL(c.server, SessionId("ID"), "cdptunnel");
    ASSERT_TRUE(url.ok()) << c.server;
    EXPECT_EQ(url.value(), c.url);
  }
  EXPECT_FALSE(TunnelURL("http://bad host/", SessionId("ID"), "cdptunnel").ok());
}

TEST(SessionIdTest, PathSegmentEncodesEveryByteThatCouldLeaveIt) {
  const struct {
    std::string id;
    std::string segment;  // empty: the id cannot be in a URL
  } cases[] = {
      {"", ""},
      {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
      {"A-Z_a.z~09", "A-Z_a.z~09"},
      {"...", "..."},
      {"../../../../admin/users/1", "..%2F..%2F..%2F..%2Fadmin%2Fusers%2F1"},
      {"?x=1", "%3Fx%3D1"},
      {"a b#c%d+e&f;g@h:i\\j\"k", "a%20b%23c%25d%2Be%26f%3Bg%40h%3Ai%5Cj%22k"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {std::string(1024, 'x'), std::string(1024, 'x')},
      {".", ""},
      {"..", ""},
      {std::string(1025, 'x'), ""},
      {std::string("a\0b", 3), ""},
      {"a\nb", ""},
      {"a\rb", ""},
      {"a\tb", ""},
      {"a\x7f", ""},
  };
  for (const auto& c : cases) {
    const auto segment = SessionId(c.id).PathSegment();
    if (c.segment.empty() && !c.id.empty()) {
      EXPECT_FALSE(segment.ok()) << c.id;
    } else {
      ASSERT_TRUE(segment.ok()) << c.id << ": " << segment.error().text();
      EXPECT_EQ(segment.value(), c.segment);
    }
  }
  EXPECT_EQ(SessionId("a\nb").PathSegment().error().text(), "invalid session id \"a\\nb\": control character");
  EXPECT_EQ(SessionId("..").PathSegment().error().text(), "invalid session id \"..\"");
  EXPECT_EQ(SessionId(std::string(1025, 'x')).PathSegment().error().text(),
            "invalid session id: longer than 1024 bytes");
  EXPECT_EQ(TunnelURL("http://h/b", SessionId("../x"), "proxytunnel").value(),
            "ws://h:80/b/connect/cypress/..%2Fx/proxytunnel");
  EXPECT_EQ(TunnelURL("http://h/b", SessionId(".."), "proxytunnel").error().text(), "invalid session id \"..\"");
}

TEST(RedactUrlPasswordTest, MasksOnlyThePassword) {
  EXPECT_EQ(RedactUrlPassword("http://user:s3cret@proxy:3128/x"), "http://user:xxxxx@proxy:3128/x");
  EXPECT_EQ(RedactUrlPassword("socks5://u:p:q@h"), "socks5://u:xxxxx@h");
  EXPECT_EQ(RedactUrlPassword("http://user@proxy:3128"), "http://user@proxy:3128");
  EXPECT_EQ(RedactUrlPassword("http://proxy:3128/a@b"), "http://proxy:3128/a@b");
  EXPECT_EQ(RedactUrlPassword("user:pw@host"), "user:xxxxx@host");
}

TEST(RedactUrlPasswordTest, UnencodedPasswordsAreMaskedWhole) {
  const struct {
    std::string url;
    std::string masked;
  } cases[] = {
      {"http://corp:p@ss!1@proxy:3128", "http://corp:xxxxx@proxy:3128"},
      {"ws://user:pa/ss@host:80/connect/cypress/ID/cdptunnel", "ws://user:xxxxx@host:80/connect/cypress/ID/cdptunnel"},
      {"http://user:a?b#c@host/api", "http://user:xxxxx@host/api"},
      {"corp:p@ss@proxy", "corp:xxxxx@proxy"},
      {"http://host/a:b", "http://host/a:b"},
      {"http://host:8080/?q=a@b", "http://host:8080/?q=a@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrlPassword(c.url), c.masked) << c.url;
}

// The proxy setting and the base URI are read by one rule: the user information runs to the
// last "@"; a "/", "?" or "#" before it belongs to a password unless only a port precedes it.
TEST(UserInfoTest, UnencodedPasswordsAreEncodedAndTheHostIsTheHost) {
  const struct {
    std::string url;
    std::string encoded;
    std::string host;  // as a URL parser then reads it
  } cases[] = {
      {"http://user:pa@ss@host/api/v1", "http://user:pa%40ss@host/api/v1", "host"},
      {"https://user:PW77/x@host:8443/api", "https://user:PW77%2Fx@host:8443/api", "host"},
      {"http://user:p@ss/1?#@host/api", "http://user:p%40ss%2F1%3F%23@host/api", "host"},
      {"http://user:p%40ss@host/api", "http://user:p%40ss@host/api", "host"},
      {"http://us er@host/", "http://us%20er@host/", "host"},
      {"http://host/api/a@b", "http://host/api/a@b", "host"},
      {"http://host:8080/api?q=a@b", "http://host:8080/api?q=a@b", "host"},
      {"http://host/api", "http://host/api", "host"},
      {"corp:p@ss/1!@proxy:3128", "corp:p%40ss%2F1!@proxy:3128", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(EncodeUserInfo(c.url), c.encoded);
    EXPECT_EQ(RedactUrlPassword(c.encoded).find("ss"), std::string::npos) << RedactUrlPassword(c.encoded);
    if (c.host.empty()) continue;
    auto parsed = boost::urls::parse_uri(c.encoded);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->host_address(), c.host);
  }
}

}  // namespace
}  // namespace qb
