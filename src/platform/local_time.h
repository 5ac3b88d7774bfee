// The system's local time zone.
#pragma once

#include <ctime>

namespace platform {

// The calendar fields of an instant in the system's local time zone, as
// std::tm counts them (years since 1900, months from 0); all zero when the
// system cannot convert it. Safe to call from several threads at once.
std::tm LocalCalendar(std::time_t secs);

}  // namespace platform
