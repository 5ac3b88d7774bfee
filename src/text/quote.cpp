/*
 * Puts text in double quotes and escapes control characters, quotes, backslashes and bytes that
 * are not valid UTF-8. Quote walks the input once: ASCII is settled byte by byte, the rest is
 * decoded and either copied as it stands or handed to AppendHex.
 */
#include "text/quote.h"

#include "text/utf8.h"

namespace text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes a fixed number of digits, highest first and zero-padded: v = 0x1B with 2 digits shifts by
// 4, then 0, giving \x1b.
void AppendHex(std::string& out, char prefix, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Characters outside ASCII that are shown escaped: C1 controls, the
// non-breaking and line/paragraph separators, byte-order mark and specials.
bool PrintableNonAscii(char32_t r) {
  if (r < 0xA0) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        // Each continue goes on with the while loop, past the control-character check below.
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        AppendHex(out, 'x', c, 2);
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    DecodedRune d = DecodeRune(s.substr(i));
    // A genuine U+FFFD takes three bytes in UTF-8 and is copied as text; size 1 means a byte that
    // did not decode, shown by its raw value.
    if (d.rune == kReplacementChar && d.size == 1) {
      AppendHex(out, 'x', c, 2);
    } else if (PrintableNonAscii(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune < 0x10000) {
      AppendHex(out, 'u', d.rune, 4);
    } else {
      AppendHex(out, 'U', d.rune, 8);
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

}  // namespace text
