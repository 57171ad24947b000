// C library functions that the release binary's static libraries (libstdc++, libgcc's unwinder),
// built against a newer glibc than the one it links against, call but older glibc versions lack
// or export only under a newer symbol version. Linked into release builds only (see
// CMakeLists.txt): defined here, the binary starts on glibc 2.28 and later. Hidden, so that the
// C library never sees them.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>

#define QB_COMPAT extern "C" __attribute__((visibility("hidden")))

namespace {

// `abstime` on `clock` as a time on CLOCK_REALTIME, which the older timed waits take.
int ToRealtime(clockid_t clock, const timespec* abstime, timespec* out) {
  if (clock == CLOCK_REALTIME) {
    *out = *abstime;
    return 0;
  }
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  timespec now_clock;
  timespec now_real;
  clock_gettime(CLOCK_MONOTONIC, &now_clock);
  clock_gettime(CLOCK_REALTIME, &now_real);
  time_t sec = abstime->tv_sec - now_clock.tv_sec;
  long nsec = abstime->tv_nsec - now_clock.tv_nsec + now_real.tv_nsec;
  for (; nsec >= 1000000000; nsec -= 1000000000) ++sec;
  for (; nsec < 0; nsec += 1000000000) --sec;
  // A deadline far enough away to overflow means "never", as it did on the other clock.
  if (__builtin_add_overflow(sec, now_real.tv_sec, &out->tv_sec)) out->tv_sec = INT64_MAX;
  out->tv_nsec = nsec;
  return 0;
}

}  // namespace

// glibc 2.32: nonzero while the process has one thread, letting libstdc++ skip atomic operations.
// Always "several threads" is correct, only not the shortcut.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}

// glibc 2.30. A monotonic deadline is turned into a real-time one at the call: a wait may then end
// early or late by a jump of the real-time clock during it, which callers of a timed wait already
// handle by checking their clock afterwards. libstdc++ waits this way only on condition variables
// on the default (real-time) clock.
QB_COMPAT int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                     const timespec* abstime) {
  timespec deadline;
  if (const int error = ToRealtime(clock, abstime, &deadline)) return error;
  return pthread_cond_timedwait(cond, mutex, &deadline);
}

QB_COMPAT int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* abstime) {
  timespec deadline;
  if (const int error = ToRealtime(clock, abstime, &deadline)) return error;
  return pthread_mutex_timedlock(mutex, &deadline);
}

QB_COMPAT int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock, const timespec* abstime) {
  timespec deadline;
  if (const int error = ToRealtime(clock, abstime, &deadline)) return error;
  return pthread_rwlock_timedrdlock(lock, &deadline);
}

QB_COMPAT int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock, const timespec* abstime) {
  timespec deadline;
  if (const int error = ToRealtime(clock, abstime, &deadline)) return error;
  return pthread_rwlock_timedwrlock(lock, &deadline);
}

QB_COMPAT int sem_clockwait(sem_t* sem, clockid_t clock, const timespec* abstime) {
  timespec deadline;
  if (const int error = ToRealtime(clock, abstime, &deadline)) {
    errno = error;
    return -1;
  }
  return sem_timedwait(sem, &deadline);
}

// glibc 2.36, where std::random_device reads it; the kernel's generator gives the same quality.
QB_COMPAT void arc4random_buf(void* buffer, size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(at, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      abort();  // as glibc's: there is no way to report the failure
    }
    at += got;
    size -= static_cast<size_t>(got);
  }
}

QB_COMPAT uint32_t arc4random() {
  uint32_t value;
  arc4random_buf(&value, sizeof value);
  return value;
}

// glibc 2.35: what libgcc's unwinder asks for the unwind tables of the object holding a return
// address. Without it no C++ exception could be thrown. The same answer from the loader's list
// of objects, which the unwinder searched itself before this function existed.
struct dl_find_object {
  unsigned long long int dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;  // neither x86_64 nor aarch64 has the data-base or count fields
  unsigned long long int __dflo_reserved[7];
};

namespace {

struct ObjectSearch {
  uintptr_t address;
  dl_find_object* found;
};

int FindObject(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ObjectSearch*>(data);
  uintptr_t start = UINTPTR_MAX;
  uintptr_t end = 0;
  bool holds_address = false;
  void* eh_frame = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    const uintptr_t segment_start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      const uintptr_t segment_end = segment_start + segment.p_memsz;
      if (segment_start < start) start = segment_start;
      if (segment_end > end) end = segment_end;
      if (search->address >= segment_start && search->address < segment_end) holds_address = true;
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      eh_frame = reinterpret_cast<void*>(segment_start);
    }
  }
  if (!holds_address) return 0;
  dl_find_object* out = search->found;
  out->dlfo_flags = 0;
  out->dlfo_map_start = reinterpret_cast<void*>(start);
  out->dlfo_map_end = reinterpret_cast<void*>(end);
  out->dlfo_eh_frame = eh_frame;
  return 1;
}

}  // namespace

QB_COMPAT int _dl_find_object(void* address, dl_find_object* result) {
  ObjectSearch search{reinterpret_cast<uintptr_t>(address), result};
  if (dl_iterate_phdr(FindObject, &search) == 0) return -1;
  Dl_info symbol;
  void* map = nullptr;
  result->dlfo_link_map = dladdr1(address, &symbol, &map, RTLD_DL_LINKMAP) != 0 ? static_cast<link_map*>(map) : nullptr;
  return 0;
}
