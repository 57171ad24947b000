// Handing the allocator's free memory back to the system.
#pragma once

namespace qb {

// Returns whole free pages inside the heap to the system, where the C library can. Blocks
// freed by many short-lived objects stay resident otherwise, since long-lived ones sit between
// them. Costs a walk over the heap: call it after a wave of frees, not after each one.
void ReleaseFreeHeapMemory();

}  // namespace qb
