#include "launcher/failure_hints.h"

#include "common/go_format.h"
#include "common/join.h"
#include "os/system.h"

namespace qb {
namespace {

struct HintEntry {
  FailureCause cause;
  const char* text;  // a format when it holds %s, the detail
};

constexpr HintEntry kHints[] = {
    {FailureCause::kConfiguredSettingsFileMissing,
     "QUORBIT_CYPRESSBRIDGE_CONFIGPATH names %s, where there is no file: correct the variable or unset it"},
    {FailureCause::kNoSettingsFile,
     "no settings file: searched %s; create one there or set QUORBIT_CYPRESSBRIDGE_CONFIGPATH"},
    {FailureCause::kNearMissSettingsFile, "no settings file, but %s"},
    {FailureCause::kSettingsNotYaml, "the settings file is not a YAML mapping: %s"},
    {FailureCause::kApiKeyRefused,
     "the platform refused the API key (HTTP %s): check quorbit-apikey or QUORBIT_API_KEY"},
    {FailureCause::kApiNotFound,
     "404 from the platform: check the path in quorbit-baseuri (the API root, such as "
     "https://api.quorbit.cloud/api/v1)"},
    {FailureCause::kPlatformFailed, "the platform failed (HTTP %s): try again later"},
    {FailureCause::kPlatformRefused,
     "the platform refused the request (HTTP %s): run quorbit-cypressbridge --bridgecheck to check the settings"},
    {FailureCause::kCertificateUntrusted,
     "the certificate is not trusted: install ca-certificates or set SSL_CERT_FILE"},
    {FailureCause::kNoTrustedRoots, "no trusted roots on this machine: install ca-certificates or set SSL_CERT_FILE"},
    {FailureCause::kPlainHttpToTls, "the server at %s speaks TLS: write https:// in quorbit-baseuri"},
};

}  // namespace

std::optional<FailureCause> CauseOf(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kCertificateUntrusted: return FailureCause::kCertificateUntrusted;
    case ErrorKind::kNoTrustedRoots: return FailureCause::kNoTrustedRoots;
    default: break;
  }
  const long status = error.http_status();
  if (status == 401 || status == 403) return FailureCause::kApiKeyRefused;
  if (status == 404) return FailureCause::kApiNotFound;
  if (status >= 500) return FailureCause::kPlatformFailed;
  if (status >= 400) return FailureCause::kPlatformRefused;
  return std::nullopt;
}

std::string HintText(FailureCause cause, const std::string& detail) {
  for (const auto& entry : kHints) {
    if (entry.cause != cause) continue;
    return std::string_view(entry.text).find("%s") == std::string_view::npos ? entry.text : Sprintf(entry.text, detail);
  }
  return "";
}

std::string HintFor(const Error& error) {
  const auto cause = CauseOf(error);
  if (!cause) return "";
  return HintText(*cause, std::to_string(error.http_status()));
}

std::string SettingsSearchHint(const SettingsSearch& search) {
  if (!search.near_misses.empty()) {
    const NearMiss& near = search.near_misses.front();
    return HintText(FailureCause::kNearMissSettingsFile,
                    Sprintf("there is %s: rename it to %s", near.found, near.rename_to));
  }
  return HintText(FailureCause::kNoSettingsFile,
                  Sprintf("%s for %s", Join(search.directories, ", "), Join(search.names, ", ")));
}

std::string SettingsFileMissingHint(const std::string& configured, const std::string& home,
                                    const std::string& working_dir) {
  if (!configured.empty()) return HintText(FailureCause::kConfiguredSettingsFileMissing, NativePath(configured));
  return SettingsSearchHint(DescribeSettingsSearch(home, working_dir));
}

}  // namespace qb
