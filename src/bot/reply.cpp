#include "bot/reply.h"

#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bot {

#ifndef REPLYBOT_BOT_ID
#error "REPLYBOT_BOT_ID must be defined by the build"
#endif
#ifndef REPLYBOT_CONTACT_PHONE
#error "REPLYBOT_CONTACT_PHONE must be defined by the build"
#endif

const std::string_view BotID = REPLYBOT_BOT_ID;
const std::string_view ContactReply = "you can contact " REPLYBOT_CONTACT_PHONE;

namespace {

// The phrase table: exact, case-sensitive matches of the whole text.
struct Phrase {
  std::string_view text;
  std::string_view reply;
};
constexpr std::array<Phrase, 3> kPhrases = {{
    {"hey", "hello"},
    {"hru", "good u"},
    {"kya kr rhe ho", "so rha hu"},
}};

// Whether the text lowered up to byte `end` (exclusive) ends with word. The
// text is read backwards, with the same folding as a forward reading: ASCII
// letters lower-cased, C4 B0 (U+0130) as 'i', E2 84 AA (U+212A) as 'k', and
// every other byte from 0x80 up as a character outside ASCII, which no
// keyword holds. Each of the two sequences is known by its last byte and
// the bytes before it, so reading backwards finds what reading forwards
// does.
bool EndsWith(const unsigned char* p, size_t end, std::string_view word) {
  for (size_t k = word.size(); k-- > 0;) {
    if (end == 0) return false;
    const unsigned char c = p[end - 1];
    const char want = word[k];
    if (c < 0x80) {
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c)) != want) return false;
      end -= 1;
    } else if (want == 'i' && c == 0xB0 && end >= 2 && p[end - 2] == 0xC4) {
      end -= 2;
    } else if (want == 'k' && c == 0xAA && end >= 3 && p[end - 3] == 0xE2 && p[end - 2] == 0x84) {
      end -= 3;
    } else {
      return false;
    }
  }
  return true;
}

// The bytes that can end a keyword: 'k' ("work", "task"), 't'
// ("assignment", "project"), in either case, and the last byte of U+212A.
constexpr std::array<bool, 256> kKeywordEnds = [] {
  std::array<bool, 256> ends{};
  for (unsigned char c : std::array<unsigned char, 5>{'k', 'K', 't', 'T', 0xAA}) ends[c] = true;
  return ends;
}();

// Whether a keyword ends with the byte at i.
bool KeywordEndsAt(const unsigned char* p, size_t i) {
  const unsigned char c = p[i];
  if (c == 't' || c == 'T') return EndsWith(p, i + 1, "assignment") || EndsWith(p, i + 1, "project");
  return EndsWith(p, i + 1, "work") || EndsWith(p, i + 1, "task");
}

}  // namespace

bool ContainsKeyword(std::string_view content) {
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  const size_t n = content.size();
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: those that can end a keyword are found at
  // once ('K' | 0x20 is 'k' and 'T' | 0x20 is 't', and no other byte turns
  // into either), and only those are read backwards.
  const __m128i lower = _mm_set1_epi8(0x20);
  const __m128i k = _mm_set1_epi8('k');
  const __m128i t = _mm_set1_epi8('t');
  const __m128i kelvin_end = _mm_set1_epi8(static_cast<char>(0xAA));
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i folded = _mm_or_si128(v, lower);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, k), _mm_cmpeq_epi8(folded, t)),
                                     _mm_cmpeq_epi8(v, kelvin_end));
    for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1) {
      if (KeywordEndsAt(p, i + static_cast<size_t>(__builtin_ctz(mask)))) return true;
    }
  }
#endif
  for (; i < n; ++i) {
    if (kKeywordEnds[p[i]] && KeywordEndsAt(p, i)) return true;
  }
  return false;
}

std::optional<std::string_view> ChooseReply(std::optional<std::string_view> author_id, std::string_view content,
                                            std::string_view bot_id) {
  if (!author_id || *author_id == bot_id) return std::nullopt;
  if (ContainsKeyword(content)) return ContactReply;
  for (const Phrase& ph : kPhrases) {
    if (content == ph.text) return ph.reply;
  }
  return std::nullopt;
}

}  // namespace bot
