// Discord's REST rate limits, without any I/O: the state of one bucket, the
// wait before an attempt, and the update of a bucket from an answer's
// headers. The REST client keeps one bucket per request URL and one global
// reset instant shared by all buckets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "timeutil/clock.h"

namespace discord::rest {

using Nanos = std::chrono::nanoseconds;
// A point in time on the monotonic clock (timeutil::Clock::Now), so that a
// step of the system clock changes no wait.
using Instant = timeutil::MonoTime;

// A bucket whose key ends with suffix lets `requests` requests through per
// window and ignores Discord's headers.
struct FixedLimit {
  std::string_view suffix;
  int64_t requests;
  Nanos window;
};

// Reactions are limited to one request per 200 ms whatever the headers say.
inline constexpr FixedLimit kDefaultFixedLimits[] = {
    {"//reactions//", 1, std::chrono::milliseconds(200)},
};

// The first row whose suffix ends key, or nullptr.
const FixedLimit* FixedLimitFor(std::string_view key, std::span<const FixedLimit> rows);

// The state of one bucket. A new bucket lets its first request go at once:
// one request remaining, reset and window start at the clock's epoch
// (long past).
struct BucketState {
  int64_t remaining = 1;
  Instant reset{};
  Instant window_start{};
  const FixedLimit* fixed = nullptr;
};

// The wait before an attempt: the bucket's own reset when it has nothing
// remaining and that reset is ahead (the global instant is then ignored),
// else the global reset instant when it is ahead, else zero.
Nanos WaitBefore(const BucketState& b, Instant now, int64_t global_reset_ns);

// After each attempt of a fixed-limit bucket, answered or not: opens a new
// window when the last one has passed, and closes the bucket until
// now + window once nothing remains.
void ApplyFixedLimit(BucketState& b, Instant now);

// The rate-limit headers of an answer; an absent header is empty.
struct RateLimitHeaders {
  std::string_view remaining = {};    // X-RateLimit-Remaining
  std::string_view reset = {};        // X-RateLimit-Reset
  std::string_view global = {};       // X-RateLimit-Global
  std::string_view reset_after = {};  // X-RateLimit-Reset-After
  std::string_view date = {};         // Date
};

// Updates a bucket without a fixed limit from an answer's headers, now being
// when they arrived:
//   - Reset-After (seconds) sets reset = now + it, or, when Global is present
//     with any value, stores that instant as the global reset instead;
//   - else Reset (seconds since the epoch) with Date sets
//     reset = now + (Reset - Date) + 250 ms, whatever the local clock reads;
//   - then Remaining, a signed 32-bit integer, sets remaining.
// Seconds count as whole seconds plus the fraction truncated to whole
// milliseconds. The first header that does not parse ends the update with
// the parser's error; what was set before it stays set.
base::Status UpdateFromHeaders(BucketState& b, const RateLimitHeaders& h, Instant now,
                               std::atomic<int64_t>& global_reset_ns);

// Seconds as a span: whole seconds plus the fraction truncated to whole
// milliseconds (0.3456 gives 345 ms, -1.5 gives -1.5 s). NaN counts as
// zero; magnitudes beyond 5e9 s (about 158 years) are held there so that
// instants stay representable.
Nanos SecondsToSpan(double seconds);

}  // namespace discord::rest
