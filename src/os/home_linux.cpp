// The user's home directory on Linux: $HOME alone, as the launcher's texts promise.
#include "os/system.h"

namespace qb {

std::string HomeDirectory() { return EnvironmentValue("HOME"); }

}  // namespace qb
