// The user's home directory on Windows.
#include "os/system.h"

namespace qb {

std::string HomeDirectory() { return EnvironmentValue("USERPROFILE"); }

}  // namespace qb
