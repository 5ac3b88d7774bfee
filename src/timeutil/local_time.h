// Broken-down calendar time.
#pragma once

#include <chrono>

namespace timeutil {

struct CivilTime {
  int year, month, day, hour, minute, second;
};

// The local calendar time of an instant, as the system's time zone gives it.
CivilTime ToLocal(std::chrono::system_clock::time_point when);

}  // namespace timeutil
