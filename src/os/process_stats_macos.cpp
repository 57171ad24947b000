// What the statistics report says of this process, on macOS: Mach's count of the task's threads
// and the malloc zones' bytes in use.
#include <mach/mach.h>
#include <malloc/malloc.h>

#include <algorithm>

#include "os/process_stats.h"

namespace qb {

int LiveThreadCount() {
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t count = 0;
  if (::task_threads(::mach_task_self(), &threads, &count) != KERN_SUCCESS) return 1;
  // The list holds a send right to each thread and is memory of ours: give both back.
  for (mach_msg_type_number_t i = 0; i < count; ++i) ::mach_port_deallocate(::mach_task_self(), threads[i]);
  ::vm_deallocate(::mach_task_self(), reinterpret_cast<vm_address_t>(threads), count * sizeof(thread_act_t));
  return std::max(1, static_cast<int>(count));
}

int64_t HeapBytesInUse() {
  malloc_statistics_t statistics{};
  ::malloc_zone_statistics(nullptr, &statistics);  // null: every zone
  return static_cast<int64_t>(statistics.size_in_use);
}

}  // namespace qb
