// ASCII-only helpers for protocol texts (header names and values, host
// names, number words): case folding that touches A to Z alone, and
// trimming of white space at both ends. Bytes outside ASCII pass unchanged.
#pragma once

#include <string>
#include <string_view>

namespace text {

constexpr char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// a and b are equal when A to Z are taken as a to z.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// s with A to Z turned into a to z.
std::string ToAsciiLower(std::string_view s);

// s without blanks and tabs at either end (HTTP's optional white space).
std::string_view TrimBlanks(std::string_view s);

// s without ASCII white space (blank, \t, \n, \v, \f, \r) at either end.
std::string_view TrimAsciiSpace(std::string_view s);

}  // namespace text
