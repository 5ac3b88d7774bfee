// Points in time written as RFC 3339 text ("2021-05-01T12:30:45.123+02:00").
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace timeutil {

// An instant in UTC: whole seconds since 1970-01-01T00:00:00Z and the
// nanoseconds past them (0 to 999999999). Years 0001 to 9999 fit, so
// "0001-01-01T00:00:00Z", Discord's empty time, is an ordinary value.
struct Time {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;
  auto operator<=>(const Time&) const = default;
};

// Parses date-time of RFC 3339, section 5.6: "YYYY-MM-DDTHH:MM:SS", an
// optional fraction of one or more digits (kept to nanoseconds, further
// digits dropped), then "Z" or "+HH:MM"/"-HH:MM". "t" and "z" may be lower
// case; a leap second (":60") counts as the first second of the next minute.
// Nothing may surround the text. The error names the text (cut to 64 bytes)
// and the fault: `parsing time "2021-13-01T00:00:00Z": month out of range`.
base::Result<Time> ParseRFC3339(std::string_view text);

// The UTC form with the fraction's trailing zeros dropped, e.g.
// "2021-05-01T10:30:45.123Z".
std::string FormatRFC3339(const Time& t);

}  // namespace timeutil
