/*
 * Runs a std::function on a detached pthread, handing it over as a raw pointer through
 * pthread_create's void* argument. StartDetachedThread owns the heap object until pthread_create
 * returns 0; RunTask then owns and frees it. The pthread calls return their error code instead of
 * setting errno, so rc feeds the error text.
 */
#include <pthread.h>

#include <climits>
#include <cstring>
#include <memory>

#include "platform/os_error.h"
#include "platform/thread.h"

namespace platform {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackScale = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif
#else
constexpr size_t kStackScale = 1;
#endif

void* RunTask(void* arg) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(arg));
  (*task)();
  return nullptr;
}

}  // namespace

base::Status StartDetachedThread(std::function<void()>& task, size_t stack_bytes) {
  size_t stack = stack_bytes * kStackScale;
  // pthread_attr_setstacksize fails with EINVAL below this minimum, so a request of 0 is raised
  // instead of refused.
  if (stack < static_cast<size_t>(PTHREAD_STACK_MIN)) stack = PTHREAD_STACK_MIN;

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return base::Error("cannot start thread: " + OsErrorText(rc));
  }
  int rc = pthread_attr_setstacksize(&attr, stack);
  if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return base::Error("cannot start thread: " + OsErrorText(rc));
  }

  // The task moves to the heap only once the thread is sure to own it; on
  // failure it goes back to the caller.
  auto owned = std::make_unique<std::function<void()>>(std::move(task));
  pthread_t id;
  rc = pthread_create(&id, &attr, &RunTask, owned.get());
  pthread_attr_destroy(&attr);
  // A non-zero rc means RunTask never ran, so *owned still holds the task.
  if (rc != 0) {
    task = std::move(*owned);
    return base::Error("cannot start thread: " + OsErrorText(rc));
  }
  (void)owned.release();  // now the thread's
  return base::OkStatus();
}

}  // namespace platform
