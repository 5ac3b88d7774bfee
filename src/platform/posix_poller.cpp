#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/poller.h"
#include "platform/socket_primitives.h"

namespace platform {

// The wake-up is a pipe: Wake writes a byte, Wait watches the reading end
// beside the sockets and empties it.
struct Poller::Native {
  ~Native() {
    close(wake_read);
    close(wake_write);
  }
  int wake_read = -1;
  int wake_write = -1;
  std::vector<pollfd> polled;  // Wait's own, kept between waits
};

base::Result<std::unique_ptr<Poller>> Poller::New() {
  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) return base::Error(OsErrorText(errno));
  auto native = std::make_unique<Native>();
  native->wake_read = wake[0];
  native->wake_write = wake[1];
  return std::unique_ptr<Poller>(new Poller(std::move(native)));
}

Poller::Poller(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Poller::~Poller() = default;

base::Status Poller::Wait(const std::vector<Watch>& watches, Deadline deadline, std::vector<Ready>& ready) {
  ready.clear();
  std::vector<pollfd>& polled = native_->polled;
  polled.clear();
  polled.push_back({native_->wake_read, POLLIN, 0});
  for (const Watch& w : watches) {
    const short events = static_cast<short>((w.read ? POLLIN : 0) | (w.write ? POLLOUT : 0));
    polled.push_back({w.socket->Raw(), events, 0});
  }
  int n;
  do {
    n = poll(polled.data(), polled.size(), sys::MillisLeft(deadline));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::Error("poll: " + OsErrorText(errno));
  if (polled[0].revents != 0) {
    char drain[64];
    while (read(native_->wake_read, drain, sizeof drain) > 0) {
    }
  }
  for (size_t i = 1; i < polled.size(); ++i) {
    const short r = polled[i].revents;
    if (r == 0) continue;
    const bool broken = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    const Watch& w = watches[i - 1];
    Ready entry{i - 1, w.read && (broken || (r & POLLIN) != 0), w.write && (broken || (r & POLLOUT) != 0)};
    if (entry.read || entry.write) ready.push_back(entry);
  }
  return base::OkStatus();
}

void Poller::Wake() {
  char b = 1;
  // Non-blocking: once the pipe holds a byte, the next Wait ends anyway.
  [[maybe_unused]] ssize_t ignored = write(native_->wake_write, &b, 1);
}

}  // namespace platform
