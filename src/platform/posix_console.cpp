#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform/console.h"

namespace platform {
namespace {

// A write into a pipe whose reader has gone raises SIGPIPE, which ends the
// process unless the signal is ignored, and console failures are to be
// ignored whatever the process's signal settings. The signal of a failed
// write goes to the thread that wrote, so while this guard lives SIGPIPE is
// blocked on this thread only, and TakeBack removes the one the write
// raised before the thread's mask is restored. A SIGPIPE that was already
// pending before is left for its owner.
class BrokenPipeGuard {
 public:
  BrokenPipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    sigset_t pending;
    sigemptyset(&pending);
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~BrokenPipeGuard() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  BrokenPipeGuard(const BrokenPipeGuard&) = delete;
  BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;

  // After a write that failed with EPIPE: takes the raised signal back.
  void TakeBack() {
    if (was_pending_) return;
    const timespec no_wait{};
    while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool was_pending_ = false;
};

void WriteAll(int fd, std::string_view bytes) {
  BrokenPipeGuard guard;
  // One write normally takes the whole line; loop only on a partial write.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) guard.TakeBack();
      return;  // console failures are ignored
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void WriteStdout(std::string_view bytes) { WriteAll(STDOUT_FILENO, bytes); }
void WriteStderr(std::string_view bytes) { WriteAll(STDERR_FILENO, bytes); }

void IgnoreBrokenPipeSignal() { signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
