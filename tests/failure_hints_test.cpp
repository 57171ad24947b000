// The hint table: which error gets which hint, from its kind or HTTP status alone, also once
// the error has been wrapped on its way up.
#include <gtest/gtest.h>

#include "common/go_format.h"
#include "launcher/failure_hints.h"

namespace qb {
namespace {

TEST(FailureHintsTest, TheCauseComesFromTheKindOrTheStatusEvenWhenWrapped) {
  const struct {
    const char* name;
    Error error;
    std::string hint;  // "" for none
  } cases[] = {
      {"401", Error("x").WithHttpStatus(401),
       "the platform refused the API key (HTTP 401): check quorbit-apikey or QUORBIT_API_KEY"},
      {"403", Error("x").WithHttpStatus(403),
       "the platform refused the API key (HTTP 403): check quorbit-apikey or QUORBIT_API_KEY"},
      {"404", Error("x").WithHttpStatus(404),
       "404 from the platform: check the path in quorbit-baseuri (the API root, such as "
       "https://api.quorbit.cloud/api/v1)"},
      {"400", Error("x").WithHttpStatus(400),
       "the platform refused the request (HTTP 400): run quorbit-cypressbridge --bridgecheck to check the settings"},
      {"502", Error("x").WithHttpStatus(502), "the platform failed (HTTP 502): try again later"},
      {"untrusted", Error(ErrorKind::kCertificateUntrusted, "x"),
       "the certificate is not trusted: install ca-certificates or set SSL_CERT_FILE"},
      {"no roots", Error(ErrorKind::kNoTrustedRoots, "x"),
       "no trusted roots on this machine: install ca-certificates or set SSL_CERT_FILE"},
      {"wrapped twice", Errorf("a: %w", Errorf("b: %w", Error("x").WithHttpStatus(401))),
       "the platform refused the API key (HTTP 401): check quorbit-apikey or QUORBIT_API_KEY"},
      // The text never decides: a refusal told only in words has no cause.
      {"only text", Error("401 Unauthorized: certificate not trusted"), ""},
      {"a success status", Error("x").WithHttpStatus(200), ""},
      {"closed", Error(ErrorKind::kClosed, "x"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HintFor(c.error), c.hint);
  }
}

TEST(FailureHintsTest, TheSearchHintNamesANearMissFirst) {
  SettingsSearch search{{"/h/.quorbit", "/h", "/w"}, {"a.conf.json", "a.conf"}, {}};
  EXPECT_EQ(SettingsSearchHint(search),
            "no settings file: searched /h/.quorbit, /h, /w for a.conf.json, a.conf; create one there or set "
            "QUORBIT_CYPRESSBRIDGE_CONFIGPATH");
  search.near_misses = {{"/w/a.conf.txt", "/w/a.conf"}, {"/w/a.yml", "/w/a.conf"}};
  EXPECT_EQ(SettingsSearchHint(search), "no settings file, but there is /w/a.conf.txt: rename it to /w/a.conf");
}

}  // namespace
}  // namespace qb
