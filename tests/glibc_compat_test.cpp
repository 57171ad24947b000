// The C library functions that release builds supply themselves (src/os/glibc_compat.cpp). Built
// only in those builds, where the test binary carries them as the bridge does.
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

struct dl_find_object {
  unsigned long long int dlfo_flags;
  void* dlfo_map_start;
  void* dlfo_map_end;
  struct link_map* dlfo_link_map;
  void* dlfo_eh_frame;
  unsigned long long int __dflo_reserved[7];
};
extern "C" int _dl_find_object(void* address, dl_find_object* result);
extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                      const timespec* abstime);
extern "C" void arc4random_buf(void* buffer, size_t size);

namespace {

void* EhFrameOfMainProgram() {
  void* found = nullptr;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME) {
            *static_cast<void**>(data) = reinterpret_cast<void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          }
        }
        return 1;  // the first object is the program
      },
      &found);
  return found;
}

TEST(GlibcCompatTest, FindObjectGivesTheUnwindTablesOfTheObjectHoldingAnAddress) {
  dl_find_object found;
  std::memset(&found, 0xff, sizeof found);
  auto* code = reinterpret_cast<void*>(&EhFrameOfMainProgram);
  ASSERT_EQ(_dl_find_object(code, &found), 0);
  EXPECT_EQ(found.dlfo_eh_frame, EhFrameOfMainProgram());
  EXPECT_NE(found.dlfo_eh_frame, nullptr);
  EXPECT_LE(found.dlfo_map_start, code);
  EXPECT_GT(found.dlfo_map_end, code);
  EXPECT_NE(found.dlfo_link_map, nullptr);
  // An address in the C library is in another object.
  dl_find_object libc;
  ASSERT_EQ(_dl_find_object(reinterpret_cast<void*>(&clock_gettime), &libc), 0);
  EXPECT_NE(libc.dlfo_eh_frame, found.dlfo_eh_frame);
  dl_find_object nothing;
  EXPECT_EQ(_dl_find_object(reinterpret_cast<void*>(uintptr_t{16}), &nothing), -1);
}

TEST(GlibcCompatTest, ExceptionsUnwindThroughTheSuppliedLookup) {
  EXPECT_THROW([] { throw std::runtime_error("through"); }(), std::runtime_error);
}

TEST(GlibcCompatTest, ClockWaitOnTheMonotonicClock) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  pthread_mutex_lock(&mutex);
  // A deadline that has passed times out at once; an unknown clock is refused.
  EXPECT_EQ(pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &now), ETIMEDOUT);
  EXPECT_EQ(pthread_cond_clockwait(&cond, &mutex, CLOCK_PROCESS_CPUTIME_ID, &now), EINVAL);
  // A deadline that would overflow on the real-time clock waits until signalled.
  bool signalled = false;
  std::thread signaller([&] {
    pthread_mutex_lock(&mutex);
    signalled = true;
    pthread_cond_signal(&cond);
    pthread_mutex_unlock(&mutex);
  });
  const timespec never{std::numeric_limits<time_t>::max() - 1, 999999999};
  int result = 0;
  while (!signalled && result == 0) result = pthread_cond_clockwait(&cond, &mutex, CLOCK_MONOTONIC, &never);
  pthread_mutex_unlock(&mutex);
  signaller.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(signalled);
}

TEST(GlibcCompatTest, RandomBytesFillTheBuffer) {
  unsigned char a[64] = {};
  unsigned char b[64] = {};
  arc4random_buf(a, sizeof a);
  arc4random_buf(b, sizeof b);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
