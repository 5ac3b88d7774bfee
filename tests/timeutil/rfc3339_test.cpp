/*
 * Checks ParseRFC3339 and FormatRFC3339. Valid texts are compared by Unix seconds and nanoseconds,
 * and bad ones by the full error message, which repeats the text and gives a reason. A last test
 * parses and formats again, expecting the same text back.
 */
#include <gtest/gtest.h>

#include "timeutil/rfc3339.h"

namespace timeutil {
namespace {

// The offset is taken off the local time: 08:07:08+02:00 and 01:37:08-04:30 are both 06:07:08 UTC.
// Second 60 runs on into the next minute, so 2016-12-31T23:59:60Z equals the first second of 2017.
TEST(RFC3339Test, ValidTexts) {
  struct Row {
    const char* text;
    int64_t seconds;
    // Counts forward from seconds even before 1970: half a second before the epoch is -1 and
    // 500000000, not 0 and a negative fraction.
    int32_t nanos;
  };
  const Row rows[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2023-04-05T06:07:08.123456+00:00", 1680674828, 123456000},
      {"2023-04-05T08:07:08+02:00", 1680674828, 0},
      {"2023-04-05T01:37:08-04:30", 1680674828, 0},
      {"2023-04-05t06:07:08z", 1680674828, 0},                      // lower-case t and z
      {"2000-02-29T00:00:00Z", 951782400, 0},                       // leap day
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"0001-01-01T00:00:00Z", -62135596800, 0},                    // Discord's empty time
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999},
      {"2023-01-01T00:00:00.1234567891234Z", 1672531200, 123456789},  // digits past 9 dropped
      {"2016-12-31T23:59:60Z", 1483228800, 0},                      // leap second
  };
  for (const Row& r : rows) {
    base::Result<Time> t = ParseRFC3339(r.text);
    ASSERT_TRUE(t.ok()) << r.text << ": " << t.error().text();
    EXPECT_EQ(t->unix_seconds, r.seconds) << r.text;
    EXPECT_EQ(t->nanos, r.nanos) << r.text;
  }
}

// 1900 is divisible by 100 but not by 400, so it has no 29 February, unlike 2000 in the table
// above. Second 60 is allowed as a leap second, 61 is not.
TEST(RFC3339Test, BadTextsNameTheText) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "not an RFC 3339 date (YYYY-MM-DD)"},
      {"2023-4-05T06:07:08Z", "not an RFC 3339 date (YYYY-MM-DD)"},
      {"2023-04-05 06:07:08Z", "missing 'T' between date and time"},
      {"2023-04-05T6:07:08Z", "not an RFC 3339 time of day (HH:MM:SS)"},
      {"2023-04-05T06:07Z", "not an RFC 3339 time of day (HH:MM:SS)"},
      {"2023-13-05T06:07:08Z", "month out of range"},
      {"2023-00-05T06:07:08Z", "month out of range"},
      {"2023-02-29T06:07:08Z", "day out of range"},  // not a leap year
      {"1900-02-29T06:07:08Z", "day out of range"},
      {"2023-04-31T06:07:08Z", "day out of range"},
      {"0000-01-01T00:00:00Z", "year out of range"},
      {"2023-04-05T24:00:00Z", "hour out of range"},
      {"2023-04-05T06:60:08Z", "minute out of range"},
      {"2023-04-05T06:07:61Z", "second out of range"},
      {"2023-04-05T06:07:08.Z", "fraction without digits"},
      {"2023-04-05T06:07:08", "missing time zone offset (Z or +HH:MM)"},
      {"2023-04-05T06:07:08+0200", "bad time zone offset (want +HH:MM)"},
      {"2023-04-05T06:07:08+24:00", "time zone offset out of range"},
      {"2023-04-05T06:07:08Z ", "extra text after the time"},
      {"+2023-04-05T06:07:08Z", "not an RFC 3339 date (YYYY-MM-DD)"},
  };
  for (const auto& [text, why] : rows) {
    base::Result<Time> t = ParseRFC3339(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_EQ(t.error().text(), std::string("parsing time \"") + text + "\": " + why);
  }
  // Long text is cut in the message.
  std::string long_text(500, '9');
  // Of the 500 digits the message keeps the first 64 and adds "...".
  EXPECT_EQ(ParseRFC3339(long_text).error().text(),
            "parsing time \"" + std::string(64, '9') + "...\": not an RFC 3339 date (YYYY-MM-DD)");
}

// The texts must already be in the formatter's own form: UTC written as Z, and a fraction without
// trailing zeros (.5, not .500). One with +02:00 would not come back unchanged.
TEST(RFC3339Test, FormatRoundTrips) {
  for (const char* text : {"1970-01-01T00:00:00Z", "2023-04-05T06:07:08.123456Z", "0001-01-01T00:00:00Z",
                           "1969-12-31T23:59:59.5Z", "9999-12-31T23:59:59.999999999Z"}) {
    base::Result<Time> t = ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(FormatRFC3339(*t), text);
  }
}

}  // namespace
}  // namespace timeutil
