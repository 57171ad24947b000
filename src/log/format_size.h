// Byte counts as short texts for log lines: three significant figures, units in steps of 1000.
#pragma once

#include <cstdint>
#include <string>

namespace qb {

// 0B, 999B, 1KB, 1.23KB, 12.3KB, 100KB, 1MB, ..., 9.22XB.
std::string FormatSize(int64_t n);

}  // namespace qb
