// UTF-8 decoding and encoding. A byte that does not start a valid sequence
// (bad lead byte, truncated or overlong sequence, surrogate, beyond U+10FFFF)
// decodes as U+FFFD with a length of one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes used, at least 1 for non-empty input
};

// Decodes the first character of s (s must not be empty).
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 form of r; surrogates and values beyond U+10FFFF
// append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// True when s is entirely valid UTF-8.
bool ValidUtf8(std::string_view s);

}  // namespace text
