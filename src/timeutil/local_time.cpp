#include "timeutil/local_time.h"

#include <ctime>

#include "platform/local_time.h"

namespace timeutil {

CivilTime ToLocal(std::chrono::system_clock::time_point when) {
  std::time_t secs = std::chrono::system_clock::to_time_t(when);
  // to_time_t truncates toward zero; round down so 1969 times stay right.
  if (std::chrono::system_clock::from_time_t(secs) > when) --secs;
  const std::tm tm = platform::LocalCalendar(secs);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour,        tm.tm_min,     tm.tm_sec};
}

}  // namespace timeutil
