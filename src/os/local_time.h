// The local time of day, with what the log lines' time stamps say of the zone.
#pragma once

#include <ctime>
#include <string>

namespace qb {

struct LocalTime {
  std::tm fields{};
  long utc_offset_seconds = 0;
  std::string zone;  // the zone's abbreviation ("CET"), or "" when the system has none
};

LocalTime ToLocalTime(std::time_t t);

}  // namespace qb
