// Finding where a run of plain string bytes ends, sixteen bytes at a time
// where the processor has SSE2 (every x86-64), else eight: most of a JSON
// text is the bodies of its strings, and the scanner, the decoder and the
// skipping of unread values each walk them. Most strings are short (keys,
// identifiers), so one step usually covers a string whole.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::internal {

// The first byte in [p, end) that is '"' or '\\', or below 0x20 when
// kStopControls, or 0x80 and above when kStopHigh; end when there is none.
template <bool kStopControls, bool kStopHigh>
inline const char* PlainRunEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    // Unsigned v <= 0x1F exactly when max(v, 0x1F) is 0x1F.
    if constexpr (kStopControls) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space));
    int mask = _mm_movemask_epi8(hit);
    if constexpr (kStopHigh) mask |= _mm_movemask_epi8(v);  // the top bit of each byte
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  // A high bit set in the byte of each lane that matches (the lowest such
  // lane is exact; those above it may be false alarms, which the byte loop
  // below sorts out).
  auto zero_lanes = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  while (end - p >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    uint64_t hit = zero_lanes(v ^ (kOnes * '"')) | zero_lanes(v ^ (kOnes * '\\'));
    if constexpr (kStopControls) hit |= (v - kOnes * 0x20) & ~v & kHighs;
    if constexpr (kStopHigh) hit |= v & kHighs;
    if (hit != 0) break;
    p += 8;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') return p;
    if (kStopControls && c < 0x20) return p;
    if (kStopHigh && c >= 0x80) return p;
  }
  return p;
}

}  // namespace json::internal
