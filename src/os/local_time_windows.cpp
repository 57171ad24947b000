// Local time on Windows. The C runtime keeps no offset beside the fields: it is worked out. Its
// zone names are abbreviations only when TZ sets them ("UTC"); the system's own are long ("W.
// Europe Standard Time") and are left out.
#include <time.h>

#include <string_view>

#include "os/local_time.h"

namespace qb {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime local;
  localtime_s(&local.fields, &t);
  std::tm as_utc = local.fields;
  local.utc_offset_seconds = static_cast<long>(_mkgmtime(&as_utc) - t);
  const char* zone = _tzname[local.fields.tm_isdst > 0 ? 1 : 0];
  if (zone && *zone && std::string_view(zone).find(' ') == std::string_view::npos) local.zone = zone;
  return local;
}

}  // namespace qb
