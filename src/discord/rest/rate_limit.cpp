#include "discord/rest/rate_limit.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "text/quote.h"
#include "timeutil/http_date.h"

namespace discord::rest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Whole seconds kept by SecondsToSpan and the Reset difference: far beyond
// any real wait, small enough that now + span fits in 64-bit nanoseconds.
constexpr int64_t kMaxSeconds = 5'000'000'000;

base::Error NumError(std::string_view func, std::string_view s, std::string_view what) {
  return base::Error("strconv." + std::string(func) + ": parsing " + text::Quote(s) + ": " + std::string(what));
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the decimal form: digits with an optional point (at least one
// digit in all), then an optional exponent with at least one digit.
bool DecimalSyntax(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The same for hexadecimal after "0x": the binary exponent is required.
bool HexSyntax(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && IsHexDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsHexDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0 || i == s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t exp_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
  return exp_digits > 0 && i == s.size();
}

Instant AddClamped(Instant now, Nanos span) {
  // Both stay far from the limits (now within a few centuries of the epoch,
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
    base::Result<double> after = ParseFloat64(h.reset_after);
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
    base::Result<double> reset = ParseFloat64(h.reset);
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
    base::Result<int32_t> remaining = ParseInt32(h.remaining);
    if (!remaining.ok()) return remaining.error();
    b.remaining = *remaining;
  }
  return base::OkStatus();
}

base::Result<int32_t> ParseInt32(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return NumError("ParseInt", s, "invalid syntax");
  // Every character must be a digit before the range is looked at, so that
  // "99999999999x" is a syntax error rather than a range error.
  for (char c : digits) {
    if (!IsDigit(c)) return NumError("ParseInt", s, "invalid syntax");
  }
  int64_t v = 0;
  constexpr int64_t kLimit = int64_t{1} << 31;  // magnitude of INT32_MIN
  for (char c : digits) {
    v = v * 10 + (c - '0');
    if (v > kLimit) return NumError("ParseInt", s, "value out of range");
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return NumError("ParseInt", s, "value out of range");
  return static_cast<int32_t>(v);
}

base::Result<double> ParseFloat64(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (EqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  double v = 0;
  std::from_chars_result r{};
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    std::string_view hex = body.substr(2);
    if (!HexSyntax(hex)) return NumError("ParseFloat", s, "invalid syntax");
    r = std::from_chars(hex.data(), hex.data() + hex.size(), v, std::chars_format::hex);
  } else {
    if (!DecimalSyntax(body)) return NumError("ParseFloat", s, "invalid syntax");
    r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  }
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow (an error) from underflow (a value near zero).
    const std::string copy(body);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return NumError("ParseFloat", s, "value out of range");
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return NumError("ParseFloat", s, "invalid syntax");
  }
  return sign * v;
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
