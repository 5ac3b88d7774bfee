// Waiting on many sockets at once, for one thread that serves many
// connections (the HTTPS client's I/O thread): each wait watches the sockets
// it is given for reading and/or writing, ends as soon as one is ready, when
// the deadline passes, or when another thread calls Wake.
//
// Threads: Wait is for one thread at a time, the poller's owner; Wake may be
// called from any thread at any time. A Wake that comes while no Wait runs
// ends the next Wait at once, so a wake-up is never lost between the
// owner's last look at its work and its next wait.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "base/error.h"
#include "platform/socket.h"

namespace platform {

class Poller {
 public:
  // Fails with the system's reason when the wake-up channel cannot be made.
  static base::Result<std::unique_ptr<Poller>> New();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  struct Watch {
    Socket* socket;
    bool read;
    bool write;
  };
  // A watched socket that is ready: `watch` is its index in the list given.
  // A socket whose connection has failed or ended shows as ready for what
  // was asked, so that the next read or write reports it.
  struct Ready {
    size_t watch;
    bool read;
    bool write;
  };

  // Waits as described above and fills `ready` (emptied first; empty after a
  // wake-up or time-out). Fails only when the system's wait fails
  // ("poll: <reason>").
  base::Status Wait(const std::vector<Watch>& watches, Deadline deadline, std::vector<Ready>& ready);

  // Ends the current or next Wait.
  void Wake();

 private:
  struct Native;  // each platform's file defines it
  explicit Poller(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace platform
