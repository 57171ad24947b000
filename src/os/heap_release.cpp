#include "os/heap_release.h"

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
