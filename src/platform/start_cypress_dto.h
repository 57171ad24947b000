// The body of the session-creation request, and the reading of its reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/config.h"

namespace qb {

struct StartCypressDTO {
  std::string project_id;
  BrowserCapabilities browser;
  std::string slot_id;  // left out of the JSON text when empty
  std::string browser_cli_args;
  int64_t cdp_port = 0;
  int64_t proxy_port = 0;
  int64_t marionette_port = 0;
  int64_t foxdriver_port = 0;

  static StartCypressDTO From(const CypressConfig& config);
  // Compact JSON with members in field order; texts escaped so that the body is safe to embed
  // in HTML ("<" as \u003c) and bytes that are not UTF-8 become \ufffd.
  std::string ToJson() const;
};

// A JSON string with the escapes above.
std::string JsonQuote(std::string_view text);

// The first JSON value of `body` when it is a string; further data is ignored.
std::optional<std::string> DecodeFirstJsonString(std::string_view body);

}  // namespace qb
