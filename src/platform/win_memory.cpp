#include <malloc.h>
#include <windows.h>

#include "platform/memory.h"

namespace platform {

// The C runtime's heap on Windows is the system's, which keeps no pool per
// thread: there is nothing to set up.
void TuneAllocator() {}

// Gives the heap's free whole pages back to the system.
void ReleaseFreeMemory() { _heapmin(); }

std::chrono::microseconds ProcessCpuTime() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return {};
  auto ticks = [](FILETIME t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10);  // 100 ns ticks
}

}  // namespace platform
