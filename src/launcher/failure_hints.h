// The line after a fatal one that says why the launch failed and what to do next. Every hint
// comes from one table, keyed by a cause that callers tell from an error's kind or HTTP status,
// never from its text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "launcher/settings.h"

namespace qb {

enum class FailureCause {
  kConfiguredSettingsFileMissing,  // QUORBIT_CYPRESSBRIDGE_CONFIGPATH names nothing
  kNoSettingsFile,                 // the search found nothing
  kNearMissSettingsFile,           // the search found nothing, but a file of a near name
  kSettingsNotYaml,                // unreadable, not YAML, or not a mapping
  kApiKeyRefused,                  // HTTP 401 or 403
  kApiNotFound,                    // HTTP 404
  kPlatformFailed,                 // HTTP 5xx
  kPlatformRefused,                // any other HTTP status from 400 on
  kCertificateUntrusted,
  kNoTrustedRoots,
  kPlainHttpToTls,  // an http:// base URI whose server speaks TLS
};

// The cause of a failed launch, when the error tells one.
std::optional<FailureCause> CauseOf(const Error& error);

// The hint for `cause`; `detail` fills in what the table's text needs: the HTTP status, the
// paths searched, the near name found, the parser's position.
std::string HintText(FailureCause cause, const std::string& detail = "");

// The hint for a failed launch, or "" when its error tells no cause.
std::string HintFor(const Error& error);

// "no settings file: searched …" or, with a near miss, the exact name to use.
std::string SettingsSearchHint(const SettingsSearch& search);

// The hint when no settings file was found: for the path `configured` names
// (QUORBIT_CYPRESSBRIDGE_CONFIGPATH), or for the search from `home` and `working_dir`.
std::string SettingsFileMissingHint(const std::string& configured, const std::string& home,
                                    const std::string& working_dir);

}  // namespace qb
