// The Windows heap decommits free pages by itself.
#include "os/heap_release.h"

namespace qb {

void ReleaseFreeHeapMemory() {}

}  // namespace qb
