#include "platform/memory.h"

#include <sys/resource.h>

// Any C library header says which C library this is (__GLIBC__).
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

#if defined(__GLIBC__)

// glibc gives each thread that finds the pools locked a new pool ("arena"),
// up to eight per core, and never gives one back; each keeps the free
// memory of the threads that used it. With a TLS handshake on every
// short-lived thread, 1,000 reconnections on a 2-core machine ended with
// 16 arenas holding 13.3 MB, 8.0 MB of it free, and the resident size still
// rising. With two arenas the free part stays near 3 MB from the first 100
// reconnections on. Two still let two threads allocate at once, and small
// blocks mostly come from each thread's own cache without any arena lock.
constexpr int kArenaMax = 2;

void TuneAllocator() { mallopt(M_ARENA_MAX, kArenaMax); }

// malloc_trim also returns the whole free pages inside each arena, not only
// at its top, which is where a burst's freed memory sits.
void ReleaseFreeMemory() { malloc_trim(0); }

#else

// Other C libraries manage their pools by themselves.
void TuneAllocator() {}
void ReleaseFreeMemory() {}

#endif

std::chrono::microseconds ProcessCpuTime() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return std::chrono::microseconds(0);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace platform
