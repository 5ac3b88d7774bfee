/*
 * Pins down how request delays are worked out from a bucket's state, a shared global instant and
 * the headers of an answer. Times are offsets from one fixed instant, so no result depends on the
 * real clock. Header and fixed-limit updates move a bucket's reset, and WaitBefore turns that
 * state into a delay; one test runs this cycle over several rounds, while the others check single
 * calls. Table rows that need a bucket build a fresh one, so they cannot affect each other.
 */
#include "discord/rest/rate_limit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace discord::rest;
using namespace std::chrono_literals;

// 2024-01-02T03:04:05Z, a local clock that disagrees with any server's Date.
const Instant kNow = Instant(std::chrono::seconds(1704164645));

// The global limit is held as a bare count since the epoch, so instants take this form before they
// are passed or compared.
int64_t Ns(Instant t) { return t.time_since_epoch().count(); }

// Truncation goes toward zero, so 1.9999 gives 1999ms, not 2s. Huge and infinite inputs stop at
// 5'000'000'000 seconds either way, which is 5e18 ns and still fits a signed 64-bit count.
TEST(RateLimitTest, SecondsToSpan) {
  struct Case {
    double in;
    Nanos want;
  } cases[] = {
      {2.5, 2500ms},
      {0.3456, 345ms},  // the fraction is truncated to whole milliseconds
      {1.9999, 1999ms},
      {0.0009, 0ms},
      {-1.5, -1500ms},
      {NAN, 0ms},
      {1e300, std::chrono::seconds(5'000'000'000)},
      {-INFINITY, std::chrono::seconds(-5'000'000'000)},
  };
  for (const Case& c : cases) EXPECT_EQ(SecondsToSpan(c.in), c.want) << c.in;
}

TEST(RateLimitTest, WaitBefore) {
  struct Case {
    const char* name;
    int64_t remaining;
    Nanos reset;   // relative to kNow
    Nanos global;  // relative to kNow; 0 for "never set"
    Nanos want;
  } cases[] = {
      {"new bucket", 1, -kNow.time_since_epoch(), -kNow.time_since_epoch(), 0ns},
      {"remaining, reset ahead", 1, 5s, -1s, 0ns},
      {"exhausted, reset ahead", 0, 2s, -1s, 2s},
      {"exhausted, reset past", 0, -2s, -1s, 0ns},
      {"below zero", -3, 1s, -1s, 1s},
      {"global ahead", 1, 0s, 3s, 3s},
      {"own reset wins over a later global", 0, 1s, 5s, 1s},
      {"own reset wins over an earlier global", 0, 5s, 1s, 5s},
      {"exhausted but reset past: global", 0, -1s, 4s, 4s},
  };
  for (const Case& c : cases) {
    BucketState b;
    b.remaining = c.remaining;
    // In the new bucket row the offset cancels kNow, so reset and global both land on the epoch,
    // long past.
    b.reset = kNow + c.reset;
    // The bucket's own reset counts only while remaining is zero or less and reset is still ahead.
    // It then decides alone: 1s against a global of 5s gives 1s. In the other rows the global
    // instant decides, and a past one gives 0.
    EXPECT_EQ(WaitBefore(b, kNow, Ns(kNow + c.global)), c.want) << c.name;
  }
}

// The first URL ends in //reactions//. The third holds the same text with an x after it and must
// find no row, so containing the text is not enough.
TEST(RateLimitTest, FixedLimitRows) {
  EXPECT_NE(FixedLimitFor("https://x/api/v9/channels/1/messages/2//reactions//", kDefaultFixedLimits), nullptr);
  EXPECT_EQ(FixedLimitFor("https://x/api/v9/channels/1/messages", kDefaultFixedLimits), nullptr);
  EXPECT_EQ(FixedLimitFor("https://x//reactions//x", kDefaultFixedLimits), nullptr);
}

TEST(RateLimitTest, FixedLimitLetsOneRequestPer200ms) {
  BucketState b;
  b.fixed = &kDefaultFixedLimits[0];
  Instant now = kNow;
  // Each round: wait as told, take the request, then update after it.
  std::vector<Nanos> waits;
  for (int i = 0; i < 4; ++i) {
    Nanos wait = WaitBefore(b, now, 0);
    waits.push_back(wait);
    now += wait;
    // A default bucket starts with one request remaining, so the first round brings it to 0 and
    // the next wait depends on reset.
    b.remaining -= 1;
    now += 10ms;  // the exchange itself
    // The 200ms run from this update, not from the start of the request; counted from the start,
    // the 10ms exchange would leave waits of 190ms.
    ApplyFixedLimit(b, now);
  }
  EXPECT_EQ(waits, (std::vector<Nanos>{0ms, 200ms, 200ms, 200ms}));
}

TEST(RateLimitTest, UpdateFromHeaders) {
  const char* kDate = "Tue, 02 Jan 2024 03:00:00 GMT";  // 1704164400, four minutes behind kNow
  struct Case {
    const char* name;
    RateLimitHeaders h;
    int64_t want_remaining;
    Nanos want_reset;   // relative to kNow; kKeep for unchanged
    Nanos want_global;  // relative to kNow; kKeep for unchanged
    const char* error;
  };
  constexpr Nanos kKeep = Nanos::min();
  const Case cases[] = {
      {"nothing", {}, 1, kKeep, kKeep, nullptr},
      {"remaining only", {.remaining = "4"}, 4, kKeep, kKeep, nullptr},
      {"reset-after", {.remaining = "0", .reset_after = "2.5"}, 0, 2500ms, kKeep, nullptr},
      {"reset-after truncates to ms", {.reset_after = "0.3456"}, 1, 345ms, kKeep, nullptr},
      {"global beside reset-after", {.remaining = "0", .global = "true", .reset_after = "3"}, 0, kKeep, 3s,
       nullptr},
      {"global of any text", {.global = "no", .reset_after = "1"}, 1, kKeep, 1s, nullptr},
      {"global without reset-after is ignored", {.reset = "1704164410.5", .global = "true", .date = kDate},
       1, 10750ms, kKeep, nullptr},
      {"reset with date adds 250 ms", {.reset = "1704164410.5", .date = kDate}, 1, 10750ms, kKeep, nullptr},
      {"reset with an RFC 850 date", {.reset = "1704164410", .date = "Tuesday, 02-Jan-24 03:00:00 GMT"}, 1,
       10250ms, kKeep, nullptr},
      {"reset-after wins over reset", {.reset = "1704164410", .reset_after = "1", .date = kDate}, 1, 1s, kKeep,
       nullptr},
      {"bad remaining", {.remaining = "abc", .reset_after = "2"}, 1, 2s, kKeep,
       R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"remaining beyond 32 bits", {.remaining = "4294967296"}, 1, kKeep, kKeep,
       R"(strconv.ParseInt: parsing "4294967296": value out of range)"},
      {"bad reset-after stops before remaining", {.remaining = "0", .reset_after = "x"}, 1, kKeep, kKeep,
       R"(strconv.ParseFloat: parsing "x": invalid syntax)"},
      {"bad global reset-after", {.global = "true", .reset_after = "soon"}, 1, kKeep, kKeep,
       R"(strconv.ParseFloat: parsing "soon": invalid syntax)"},
      {"reset without date", {.remaining = "0", .reset = "1704164410"}, 1, kKeep, kKeep,
       R"(parsing time "" as "Mon Jan _2 15:04:05 2006": cannot parse "" as "Mon")"},
      {"bad reset", {.reset = "later", .date = kDate}, 1, kKeep, kKeep,
       R"(strconv.ParseFloat: parsing "later": invalid syntax)"},
  };
  for (const Case& c : cases) {
    BucketState b;
    // Reset and global start at different past instants, so a write to the wrong one shows up.
    const Instant start_reset = kNow - 1h;
    b.reset = start_reset;
    std::atomic<int64_t> global{Ns(kNow - 2h)};
    // Reset is measured against the server's Date and then added to the local clock: 1704164410.5
    // - 1704164400 + 0.25 = 10.75s after kNow. Compared with kNow directly, it would already lie
    // 234.5s in the past.
    base::Status err = UpdateFromHeaders(b, c.h, kNow, global);
    if (c.error) {
      ASSERT_FALSE(err.ok()) << c.name;
      EXPECT_EQ(err.text(), c.error) << c.name;
    } else {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.text();
    }
    // State is checked after errors too, because an update can fail halfway: a bad remaining still
    // leaves reset moved by 2s, while a bad reset-after leaves remaining at 1 although the header
    // says 0.
    EXPECT_EQ(b.remaining, c.want_remaining) << c.name;
    EXPECT_EQ(b.reset, c.want_reset == kKeep ? start_reset : kNow + c.want_reset) << c.name;
    EXPECT_EQ(global.load(), c.want_global == kKeep ? Ns(kNow - 2h) : Ns(kNow + c.want_global)) << c.name;
  }
}

}  // namespace
