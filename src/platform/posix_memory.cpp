#include "platform/memory.h"

// Any C library header says which C library this is (__GLIBC__).
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

#if defined(__GLIBC__)

// glibc gives each thread that meets a locked pool ("arena") a new one, up
// to eight per core, and never gives an arena back. The client's short
// threads (a TLS handshake each) then leave free memory in up to 16 arenas
// on a 2-core machine; a soak of 1,000 reconnections measured 16 arenas
// holding 7 MB of which 5.6 MB was free. Two arenas keep that down to what
// two pools hold while still letting two threads allocate at the same time
// without waiting; small blocks mostly come from each thread's own cache
// and never touch an arena lock anyway.
constexpr int kArenaMax = 2;

void TuneAllocator() { mallopt(M_ARENA_MAX, kArenaMax); }

// malloc_trim also returns the whole free pages inside each arena (not only
// its top), which is where a burst's freed memory sits.
void ReleaseFreeMemory() { malloc_trim(0); }

#else

// Other C libraries manage their pools by themselves.
void TuneAllocator() {}
void ReleaseFreeMemory() {}

#endif

}  // namespace platform
