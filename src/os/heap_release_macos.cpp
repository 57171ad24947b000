// macOS's allocator hands the pages of freed blocks back to the system by itself.
#include "os/heap_release.h"

namespace qb {

void ReleaseFreeHeapMemory() {}

}  // namespace qb
