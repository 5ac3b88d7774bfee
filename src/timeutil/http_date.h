// Dates in HTTP headers (RFC 7231, section 7.1.1.1). Three forms are
// accepted, tried in this order, the first that fits winning:
//
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"   (years 69-99 are 19xx)
//   asctime      "Sun Nov  6 08:49:37 1994"
//
// Matching is lenient in the usual ways: names of days and months in any
// case, a blank in the form matches one or more blanks, the weekday is read
// but not checked against the date, a fraction after the seconds is
// accepted, and the RFC 850 zone may be any abbreviation (taken as offset
// zero) or GMT with an hour offset ("GMT+2").
//
// When no form fits, the error is that of the last form, worded as
//   parsing time "<text>" as "<form>": cannot parse "<rest>" as "<element>"
//   parsing time "<text>": day out of range        (also month, hour, minute, second)
//   parsing time "<text>": extra text: "<rest>"
// where <form> is the layout "Mon Jan _2 15:04:05 2006" and <element> the
// part of it that did not match. Bytes outside printable ASCII are shown as
// \xNN inside the quotes.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace timeutil {

// A point in time as seconds since the Unix epoch and nanoseconds within the
// second (years 0 to 9999 fit, which nanoseconds since the epoch would not).
struct HttpTime {
  int64_t unix_seconds = 0;
  int32_t nanos = 0;  // 0 to 999'999'999
  bool operator==(const HttpTime&) const = default;
};

base::Result<HttpTime> ParseHttpDate(std::string_view text);

// The three layouts, as they appear in error messages.
inline constexpr std::string_view kImfFixdateLayout = "Mon, 02 Jan 2006 15:04:05 GMT";
inline constexpr std::string_view kRfc850Layout = "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kAsctimeLayout = "Mon Jan _2 15:04:05 2006";

}  // namespace timeutil
