// The REST client's view of time: the current instant and sleeping. Tests
// give a clock of their own so that rate-limit waits are exact and fast.
#pragma once

#include "discord/rest/rate_limit.h"

namespace discord::rest {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() = 0;
  // Blocks the calling thread for d (returns at once for d <= 0).
  virtual void Sleep(Nanos d) = 0;
};

// The system clock and std::this_thread::sleep_for; one instance for all.
Clock& SystemClock();

}  // namespace discord::rest
