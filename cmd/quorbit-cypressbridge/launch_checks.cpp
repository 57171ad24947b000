#include "launch_checks.h"

#include "log/format.h"

namespace qb {

Result<CypressVersion> ParseCypressVersion(std::string_view text) {
  if (text == "v12" || text == "v13" || text == "v14" || text == "v15") return CypressVersion(text);
  return Errorf("Invalid Cypress-Version: %s, should be one of 'v12', 'v13' or 'v14'", text);
}

bool isOldAPIKey(std::string_view key) {
  if (key.size() != 36) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace qb
