/*
 * Lower-cases UTF-8 text one code point at a time: ASCII by arithmetic, the rest decoded, looked
 * up in a table and encoded again.
 */
#include "text/lower_case.h"

#include <algorithm>
#include <iterator>

#include "text/utf8.h"

namespace text {
namespace {

struct LowerPair {
  char32_t from;
  char32_t to;
};

// Must stay in ascending order of from, since SimpleLower searches it by bisection.
constexpr LowerPair kLower[] = {
#include "text/lower_case_table.inc"
};

static_assert(std::size(kLower) > 1000, "lower-case table looks truncated");

}  // namespace

char32_t SimpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const auto* it = std::lower_bound(std::begin(kLower), std::end(kLower), r,
                                    [](const LowerPair& p, char32_t v) { return p.from < v; });
  // The search stops at the first entry not below r, so a character without an entry needs this
  // check to come back unchanged.
  return (it != std::end(kLower) && it->from == r) ? it->to : r;
}

std::string ToLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    AppendRune(out, SimpleLower(d.rune));
    i += d.size;
  }
  return out;
}

}  // namespace text
