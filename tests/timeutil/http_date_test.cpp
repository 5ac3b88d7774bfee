/*
 * Checks ParseHttpDate against the three date forms of HTTP: IMF-fixdate, RFC 850 and asctime. One
 * table holds accepted spellings with their Unix seconds and nanoseconds, the other holds refused
 * texts with the exact message. Because the message comes from the last form tried, a faulty
 * IMF-fixdate is reported as a mismatch with the asctime layout.
 */
#include "timeutil/http_date.h"

#include <gtest/gtest.h>

namespace {

using timeutil::HttpTime;
using timeutil::ParseHttpDate;

constexpr int64_t k1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// Many rows are spellings of the same instant. An offset after GMT is subtracted, so 10:49:37
// GMT+2 is 08:49:37 GMT, while PST shifts nothing. Two-digit years split at 69: 68 is 2068 and 70
// is 1970. In the fraction ,1234567891 the tenth digit is dropped, leaving 123456789 ns.
TEST(HttpDateTest, Accepted) {
  struct Case {
    const char* in;
    HttpTime want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", {k1994, 0}},     // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", {k1994, 0}},    // RFC 850
      {"Sun Nov  6 08:49:37 1994", {k1994, 0}},          // asctime
      {"Sun Nov 6 08:49:37 1994", {k1994, 0}},           // single blank before a one-digit day
      {"sun, 06 NOV 1994 08:49:37 GMT", {k1994, 0}},     // names in any case
      {"Mon, 06 Nov 1994 08:49:37 GMT", {k1994, 0}},     // weekday not checked
      {"Sun,  06 Nov 1994 08:49:37 GMT", {k1994, 0}},    // a blank matches a run of blanks
      {"Sun, 06 Nov 1994 8:49:37 GMT", {k1994, 0}},      // one-digit hour
      {"Sun, 06 Nov 1994 08:49:37.25 GMT", {k1994, 250'000'000}},
      {"Sun, 06 Nov 1994 08:49:37,1234567891 GMT", {k1994, 123'456'789}},  // nine digits count
      {"Sunday, 06-Nov-94 08:49:37 UTC", {k1994, 0}},
      {"Sunday, 06-Nov-94 08:49:37 PST", {k1994, 0}},    // unknown abbreviations count as offset zero
      {"Sunday, 06-Nov-94 10:49:37 GMT+2", {k1994, 0}},
      {"Sunday, 06-Nov-94 06:49:37 GMT-2", {k1994, 0}},
      {"Tuesday, 06-Nov-68 00:00:00 GMT", {3119385600, 0}},  // two-digit years below 69 are 20xx
      {"Thursday, 01-Jan-70 00:00:00 GMT", {0, 0}},
      {"Thu, 29 Feb 2024 00:00:00 GMT", {1709164800, 0}},
      {"Sat, 01 Jan 0000 00:00:00 GMT", {-62167219200, 0}},
      {"Fri, 31 Dec 9999 23:59:59 GMT", {253402300799, 0}},
  };
  for (const Case& c : cases) {
    auto got = ParseHttpDate(c.in);
    // Stops the test here on failure, because got-> below needs a value.
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->unix_seconds, c.want.unix_seconds) << c.in;
    EXPECT_EQ(got->nanos, c.want.nanos) << c.in;
  }
}

// A mismatch names the layout, the unread rest and the element wanted there; a range error or
// extra text names just the input. For "Fri, 30 Feb 2024 00:00:00 GMT" the asctime layout takes
// "Fri" as its weekday and then wants a blank but finds the comma, so the message never mentions
// the impossible day. A layout element such as "04" wants two digits, so "4:37 1994" is quoted as
// the rest.
TEST(HttpDateTest, Rejected) {
  // The error is always that of the last form tried (asctime).
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"(parsing time "" as "Mon Jan _2 15:04:05 2006": cannot parse "" as "Mon")"},
      {"Fri, 30 Feb 2024 00:00:00 GMT",
       R"(parsing time "Fri, 30 Feb 2024 00:00:00 GMT" as "Mon Jan _2 15:04:05 2006": cannot parse ", 30 Feb 2024 00:00:00 GMT" as " ")"},
      {"Sun Nov  6 08:49:37 1994 GMT", R"(parsing time "Sun Nov  6 08:49:37 1994 GMT": extra text: " GMT")"},
      {"Sun Nov 31 08:49:37 1994", R"(parsing time "Sun Nov 31 08:49:37 1994": day out of range)"},
      {"Sun Feb 29 08:49:37 2023", R"(parsing time "Sun Feb 29 08:49:37 2023": day out of range)"},
      {"Sun Nov 32 08:49:37 1994", R"(parsing time "Sun Nov 32 08:49:37 1994": day out of range)"},
      {"Sun Nov  6 24:49:37 1994", R"(parsing time "Sun Nov  6 24:49:37 1994": hour out of range)"},
      {"Sun Nov  6 08:60:37 1994", R"(parsing time "Sun Nov  6 08:60:37 1994": minute out of range)"},
      {"Sun Nov  6 08:49:60 1994", R"(parsing time "Sun Nov  6 08:49:60 1994": second out of range)"},
      {"Sun Nov  6 08:49:37 94",
       R"(parsing time "Sun Nov  6 08:49:37 94" as "Mon Jan _2 15:04:05 2006": cannot parse "94" as "2006")"},
      {"Sun Now  6 08:49:37 1994",
       R"(parsing time "Sun Now  6 08:49:37 1994" as "Mon Jan _2 15:04:05 2006": cannot parse "Now  6 08:49:37 1994" as "Jan")"},
      {"Sun Nov  6 08:4:37 1994",
       R"(parsing time "Sun Nov  6 08:4:37 1994" as "Mon Jan _2 15:04:05 2006": cannot parse "4:37 1994" as "04")"},
      {"Sun Nov  6 08-49:37 1994",
       R"(parsing time "Sun Nov  6 08-49:37 1994" as "Mon Jan _2 15:04:05 2006": cannot parse "-49:37 1994" as ":")"},
      {"1994-11-06T08:49:37Z",
       R"(parsing time "1994-11-06T08:49:37Z" as "Mon Jan _2 15:04:05 2006": cannot parse "1994-11-06T08:49:37Z" as "Mon")"},
      {"\xff\"x", R"(parsing time "\xff\"x" as "Mon Jan _2 15:04:05 2006": cannot parse "\xff\"x" as "Mon")"},
  };
  for (const Case& c : cases) {
    auto got = ParseHttpDate(c.in);
    ASSERT_FALSE(got.ok()) << c.in;
    // The message quotes the input with escapes, so the byte 0xFF and the quote in the last row
    // appear as \xff and \".
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
