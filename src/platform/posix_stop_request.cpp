#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/stop_request.h"

namespace platform {
namespace {

// The signal handler only writes a byte into this pipe (write is
// async-signal-safe); WaitForStopRequest reads it. SA_RESETHAND puts the
// default action back as the handler runs, so a second signal ends the
// process at once.
int stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t ignored = write(stop_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void CatchStopRequests() {
  if (stop_pipe[0] >= 0) return;
  if (pipe2(stop_pipe, O_CLOEXEC) != 0) return;  // requests then end the process, as before
  // The handler must never block; the waiting reader does.
  fcntl(stop_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

void WaitForStopRequest() {
  if (stop_pipe[0] < 0) {
    for (;;) pause();  // nothing to wait for but the default ending
  }
  for (;;) {
    char b;
    ssize_t n = read(stop_pipe[0], &b, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    for (;;) pause();  // the pipe failed: nothing to wait for but the default ending
  }
}

}  // namespace platform
