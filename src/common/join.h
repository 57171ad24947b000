// Texts joined with a separator between them, as Go's strings.Join.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qb {

inline std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

}  // namespace qb
