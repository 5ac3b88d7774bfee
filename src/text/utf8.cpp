/*
 * Converts between UTF-8 bytes and code points and checks whole texts for validity. DecodeRune and
 * ValidUtf8 apply the same lead-byte and second-byte limits in separate code, so a change to one
 * has to be repeated in the other. No state is kept between calls: a caller walks a text by
 * dropping the returned size from its front.
 */
#include "text/utf8.h"

namespace text {

DecodedRune DecodeRune(std::string_view s) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // The bounds test comes first, so a sequence cut off by the end of s counts as lacking a
  // continuation byte and nothing past the view is read.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. Example: C3 A9
  // gives (3 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kReplacementChar, 1};
    // Second byte ranges rule out overlong forms and surrogates.
    if (b0 == 0xE0 && p[1] < 0xA0) return {kReplacementChar, 1};
    if (b0 == 0xED && p[1] > 0x9F) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kReplacementChar, 1};
    if (b0 == 0xF0 && p[1] < 0x90) return {kReplacementChar, 1};
    if (b0 == 0xF4 && p[1] > 0x8F) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4};
  }
  // Stray continuation bytes, C0, C1 and F5 to FF end up here.
  return {kReplacementChar, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // Replaced before any byte is written; U+FFFD also takes three bytes, so this branch still
    // fits it.
    if (r >= 0xD800 && r <= 0xDFFF) r = kReplacementChar;
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    AppendRune(out, kReplacementChar);
  }
}

bool ValidUtf8(std::string_view bytes) {
  // Checks byte ranges directly, without decoding: this runs over every
  // close reason and text the client validates.
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned lo = 0x80, hi = 0xbf;  // range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    // i < n holds here, so the subtraction cannot wrap, and the length test must stay ahead of the
    // reads of s[i + 1].
    if (n - i < len || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace text
