#include "platform/start_cypress_dto.h"

#include <nlohmann/json.hpp>

namespace qb {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0.
size_t ValidUtf8Length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= lo && b <= hi;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (b0 >= 0xE1 && b0 <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Keeps the first value when it is a string and stops there.
class FirstStringSax {
 public:
  std::optional<std::string> value;

  bool null() { return false; }
  bool boolean(bool) { return false; }
  bool number_integer(nlohmann::json::number_integer_t) { return false; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return false; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return false; }
  bool string(std::string& s) {
    value = std::move(s);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return false; }
  bool key(std::string&) { return false; }
  bool end_object() { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

}  // namespace

StartCypressDTO StartCypressDTO::From(const CypressConfig& config) {
  return StartCypressDTO{config.project_id,       config.browser,       config.slot_id,
                         config.browser_cli_args, config.cdp_port,      config.satellite_proxy_port,
                         config.marionette_port,  config.foxdriver_port};
}

std::string JsonQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t len = ValidUtf8Length(text.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view sequence = text.substr(i, len);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string StartCypressDTO::ToJson() const {
  std::string json =
      "{\"projectId\":" + JsonQuote(project_id) + ",\"browser\":{\"browserType\":" + JsonQuote(browser.browser_type) +
      ",\"version\":" + JsonQuote(browser.browser_version) + ",\"platform\":" + JsonQuote(browser.platform) + "}";
  if (!slot_id.empty()) json += ",\"slotId\":" + JsonQuote(slot_id);
  json += ",\"browserArgs\":" + JsonQuote(browser_cli_args);
  json += ",\"cdpPort\":" + std::to_string(cdp_port);
  json += ",\"proxyPort\":" + std::to_string(proxy_port);
  json += ",\"marionettePort\":" + std::to_string(marionette_port);
  json += ",\"foxDriverPort\":" + std::to_string(foxdriver_port);
  json += "}";
  return json;
}

std::optional<std::string> DecodeFirstJsonString(std::string_view body) {
  FirstStringSax sax;
  nlohmann::json::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json,
                            /*strict=*/false);
  return sax.value;
}

}  // namespace qb
