#include "text/number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "text/ascii.h"
#include "text/quote.h"

namespace text {
namespace {

base::Error NumError(std::string_view func, std::string_view s, std::string_view what) {
  return base::Error("strconv." + std::string(func) + ": parsing " + text::Quote(s) + ": " + std::string(what));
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

}  // namespace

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
  if (EqualsIgnoreAsciiCase(body, "inf") || EqualsIgnoreAsciiCase(body, "infinity")) return sign * std::numeric_limits<double>::infinity();
  if (EqualsIgnoreAsciiCase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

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

}  // namespace text
