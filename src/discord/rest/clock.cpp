/*
 * Reads the wall clock, which can jump when the system time is set, and sleeps; the shared
 * instance is built on first call.
 */
#include "discord/rest/clock.h"

#include <thread>

namespace discord::rest {
namespace {

class RealClock final : public Clock {
 public:
  Instant Now() override {
    return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now());
  }
  void Sleep(Nanos d) override {
    if (d > Nanos(0)) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace discord::rest
