// Local time on POSIX systems: the C library knows the offset and the zone's abbreviation.
#include "os/local_time.h"

namespace qb {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime local;
  localtime_r(&t, &local.fields);
  local.utc_offset_seconds = local.fields.tm_gmtoff;
  if (local.fields.tm_zone) local.zone = local.fields.tm_zone;
  return local;
}

}  // namespace qb
