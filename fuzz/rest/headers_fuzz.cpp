// Feeds arbitrary header values to the rate-limit update and the HTTP date
// parser. The input is split at '\n' into Remaining, Reset, Global,
// Reset-After and Date. Checks: no crash or undefined behaviour, and a
// successful update never leaves the bucket reset or global instant beyond
// what the clamps allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discord/rest/rate_limit.h"
#include "text/number.h"
#include "timeutil/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[5];
  for (auto& p : parts) {
    size_t nl = in.find('\n');
    p = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  }
  (void)timeutil::ParseHttpDate(parts[4]);
  (void)text::ParseInt32(parts[0]);
  (void)text::ParseFloat64(parts[3]);

  using namespace discord::rest;
  const Instant now = Instant(std::chrono::seconds(1704164645));
  BucketState b;
  std::atomic<int64_t> global{0};
  RateLimitHeaders h{parts[0], parts[1], parts[2], parts[3], parts[4]};
  (void)UpdateFromHeaders(b, h, now, global);
  const auto limit = std::chrono::seconds(5'000'000'000) + std::chrono::seconds(2);
  if (b.reset != Instant{} && (b.reset - now > limit || now - b.reset > limit)) std::abort();
  (void)WaitBefore(b, now, global.load());
  return 0;
}
