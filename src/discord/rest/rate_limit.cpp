#include "discord/rest/rate_limit.h"

#include <cmath>
#include <limits>

#include "text/number.h"
#include "timeutil/http_date.h"

namespace discord::rest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Whole seconds kept by SecondsToSpan and the Reset difference: far beyond
// any real wait, small enough that now + span fits in 64-bit nanoseconds.
constexpr int64_t kMaxSeconds = 5'000'000'000;

Instant AddClamped(Instant now, Nanos span) {
  // Both stay far from the limits (now within centuries of the clock's epoch,
  // span held to kMaxSeconds), so the sum cannot overflow.
  return now + span;
}

}  // namespace

const FixedLimit* FixedLimitFor(std::string_view key, std::span<const FixedLimit> rows) {
  for (const FixedLimit& row : rows) {
    if (key.ends_with(row.suffix)) return &row;
  }
  return nullptr;
}

Nanos WaitBefore(const BucketState& b, Instant now, int64_t global_reset_ns) {
  if (b.remaining < 1 && b.reset > now) return b.reset - now;
  const Instant global{Nanos(global_reset_ns)};
  if (global > now) return global - now;
  return Nanos(0);
}

void ApplyFixedLimit(BucketState& b, Instant now) {
  if (b.fixed == nullptr) return;
  if (now - b.window_start >= b.fixed->window) {
    b.remaining = b.fixed->requests - 1;
    b.window_start = now;
  }
  if (b.remaining <= 0) b.reset = now + b.fixed->window;
}

base::Status UpdateFromHeaders(BucketState& b, const RateLimitHeaders& h, Instant now,
                               std::atomic<int64_t>& global_reset_ns) {
  if (!h.reset_after.empty()) {
    base::Result<double> after = text::ParseFloat64(h.reset_after);
    if (!after.ok()) return after.error();
    const Instant at = AddClamped(now, SecondsToSpan(*after));
    if (!h.global.empty()) {
      global_reset_ns.store(at.time_since_epoch().count());
    } else {
      b.reset = at;
    }
  } else if (!h.reset.empty()) {
    base::Result<timeutil::HttpTime> date = timeutil::ParseHttpDate(h.date);
    if (!date.ok()) return date.error();
    base::Result<double> reset = text::ParseFloat64(h.reset);
    if (!reset.ok()) return reset.error();
    // Reset - Date, both as seconds and nanoseconds, held to a range where
    // the nanosecond count cannot overflow.
    const Nanos reset_span = SecondsToSpan(*reset);
    const int64_t reset_s = std::chrono::duration_cast<seconds>(reset_span).count();
    const Nanos reset_frac = reset_span - seconds(reset_s);
    int64_t diff_s = reset_s - date->unix_seconds;
    if (diff_s > kMaxSeconds) diff_s = kMaxSeconds;
    if (diff_s < -kMaxSeconds) diff_s = -kMaxSeconds;
    const Nanos diff = seconds(diff_s) + reset_frac - Nanos(date->nanos);
    b.reset = AddClamped(now, diff + milliseconds(250));
  }
  if (!h.remaining.empty()) {
    base::Result<int32_t> remaining = text::ParseInt32(h.remaining);
    if (!remaining.ok()) return remaining.error();
    b.remaining = *remaining;
  }
  return base::OkStatus();
}

Nanos SecondsToSpan(double seconds_value) {
  if (std::isnan(seconds_value)) return Nanos(0);
  double whole = 0;
  double frac = std::modf(seconds_value, &whole);
  if (whole > static_cast<double>(kMaxSeconds)) return seconds(kMaxSeconds);
  if (whole < -static_cast<double>(kMaxSeconds)) return seconds(-kMaxSeconds);
  return seconds(static_cast<int64_t>(whole)) + milliseconds(static_cast<int64_t>(frac * 1000));
}

}  // namespace discord::rest
