#include <process.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "platform/os_error.h"
#include "platform/thread.h"

namespace platform {
namespace {

// Windows reserves stacks in 64 KiB steps; less is rounded up anyway.
constexpr size_t kMinStack = 64 * 1024;

unsigned __stdcall RunTask(void* arg) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(arg));
  (*task)();
  return 0;
}

}  // namespace

// mingw has no sanitizers, so the stack is never scaled for them.
base::Status StartDetachedThread(std::function<void()>& task, size_t stack_bytes) {
  size_t stack = stack_bytes < kMinStack ? kMinStack : stack_bytes;
  if (stack > 0xFFFFFFFFu) stack = 0xFFFFFFFFu;

  // The task moves to the heap only once the thread is sure to own it; on
  // failure it goes back to the caller.
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  // The size reserves address space for the stack; pages are committed as
  // the thread uses them, as on POSIX.
  uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(stack), &RunTask, owned.get(),
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (h == 0) {
    // The system's reason when CreateThread failed, else the C runtime's.
    DWORD e = GetLastError();
    std::string why = e != 0 ? OsErrorText(static_cast<int>(e)) : std::strerror(errno);
    task = std::move(*owned);
    return base::Error("cannot start thread: " + why);
  }
  (void)owned.release();  // now the thread's
  CloseHandle(reinterpret_cast<HANDLE>(h));  // detached: nobody joins it
  return base::OkStatus();
}

}  // namespace platform
