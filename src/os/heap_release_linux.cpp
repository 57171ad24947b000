#include "os/heap_release.h"

// __GLIBC__ comes from the C library's own headers: without one included first, the check below
// would quietly compile the release away.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qb {

void ReleaseFreeHeapMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace qb
