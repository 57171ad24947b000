#include "platform/config.h"

#include "common/ascii.h"

namespace qb {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (const char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return key;
}

void HeaderSet::Set(std::string_view name, std::string value) {
  std::lock_guard lock(mu_);
  headers_[CanonicalHeaderKey(name)] = {std::move(value)};
}

void HeaderSet::Add(std::string_view name, std::string value) {
  std::lock_guard lock(mu_);
  headers_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

HeaderSet::Map HeaderSet::Snapshot() const {
  std::lock_guard lock(mu_);
  return headers_;
}

}  // namespace qb
