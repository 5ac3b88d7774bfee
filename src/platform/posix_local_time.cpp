/*
 * Uses localtime_r, which fills the caller's struct instead of shared storage.
 */
#include "platform/local_time.h"

namespace platform {

std::tm LocalCalendar(std::time_t secs) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

}  // namespace platform
