#include "platform/local_time.h"

namespace platform {

std::tm LocalCalendar(std::time_t secs) {
  std::tm tm{};
  localtime_s(&tm, &secs);  // the C runtime's thread-safe form, arguments the other way round
  return tm;
}

}  // namespace platform
