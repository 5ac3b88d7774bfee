/*
 * Parses HTTP date headers by running the text through up to three tables of layout pieces.
 * ParseLayout walks one table, and each piece takes its part off the front of a shared view, so
 * the order of pieces is the order of the text. Calendar checks that need several fields wait
 * until the walk is done, and the fields are then combined into Unix seconds. The helpers return a
 * length, an index or a success flag, and ParseLayout turns their failures into error messages.
 */
#include "timeutil/http_date.h"

#include <array>
#include <cstdint>
#include <string>

#include "text/ascii.h"
#include "timeutil/civil.h"

namespace timeutil {
namespace {

// One element of a layout: a literal or a field.
enum class Elem {
  kLiteral,
  kShortDay,   // "Mon"
  kLongDay,    // "Monday"
  kZeroDay,    // "02": two digits
  kUnderDay,   // "_2": blank-padded, one or two digits
  kShortMonth, // "Jan"
  kLongYear,   // "2006": four digits
  kShortYear,  // "06": two digits
  kHour,       // "15": one or two digits
  kMinute,     // "04": two digits
  kSecond,     // "05": two digits, optional fraction after it
  kZone,       // "MST": a zone abbreviation
};

// For fields, text serves only as the element name in error messages; for literals it is also what
// gets matched.
struct Piece {
  Elem elem;
  std::string_view text;  // the literal, or the field as written in the layout
};

// The tables drive the parsing, while the layout strings in the header appear only in messages, so
// the two must be changed together. Here " GMT" is a literal, so it must be in upper case and no
// other zone fits.
constexpr Piece kImf[] = {
    {Elem::kShortDay, "Mon"}, {Elem::kLiteral, ", "},   {Elem::kZeroDay, "02"}, {Elem::kLiteral, " "},
    {Elem::kShortMonth, "Jan"}, {Elem::kLiteral, " "},  {Elem::kLongYear, "2006"}, {Elem::kLiteral, " "},
    {Elem::kHour, "15"},       {Elem::kLiteral, ":"},   {Elem::kMinute, "04"},  {Elem::kLiteral, ":"},
    {Elem::kSecond, "05"},     {Elem::kLiteral, " GMT"},
};
constexpr Piece kRfc850[] = {
    {Elem::kLongDay, "Monday"}, {Elem::kLiteral, ", "}, {Elem::kZeroDay, "02"}, {Elem::kLiteral, "-"},
    {Elem::kShortMonth, "Jan"}, {Elem::kLiteral, "-"},  {Elem::kShortYear, "06"}, {Elem::kLiteral, " "},
    {Elem::kHour, "15"},        {Elem::kLiteral, ":"},  {Elem::kMinute, "04"},  {Elem::kLiteral, ":"},
    {Elem::kSecond, "05"},      {Elem::kLiteral, " "},  {Elem::kZone, "MST"},
};
constexpr Piece kAsctime[] = {
    {Elem::kShortDay, "Mon"},  {Elem::kLiteral, " "}, {Elem::kShortMonth, "Jan"}, {Elem::kLiteral, " "},
    {Elem::kUnderDay, "_2"},   {Elem::kLiteral, " "}, {Elem::kHour, "15"},        {Elem::kLiteral, ":"},
    {Elem::kMinute, "04"},     {Elem::kLiteral, ":"}, {Elem::kSecond, "05"},      {Elem::kLiteral, " "},
    {Elem::kLongYear, "2006"},
};

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Quotes for messages: printable ASCII as it is ('"' and '\\' escaped),
// every other byte as \xNN.
std::string QuoteForMessage(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index into kHex.
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

// An index past the end counts as not a digit, so callers can look ahead without checking the size
// first.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Index of the first name that begins value (ASCII case ignored), or -1.
template <size_t N>
int LookupName(const std::array<std::string_view, N>& names, std::string_view& value) {
  // No name in a table is a prefix of another in the same table, so the order of the entries does
  // not affect which one matches. Only the beginning is compared: "Sunday" matches "Sun" and
  // leaves "day" for the next piece to reject.
  for (size_t i = 0; i < N; ++i) {
    std::string_view name = names[i];
    if (value.size() < name.size()) continue;
    bool same = true;
    for (size_t j = 0; j < name.size() && same; ++j) same = text::AsciiLower(value[j]) == text::AsciiLower(name[j]);
    if (same) {
      value.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& value, bool fixed, int& out) {
  // Takes at most two digits: from "123" it reads 12 and leaves "3" for the next piece. On failure
  // neither value nor out changes.
  if (!IsDigit(value, 0)) return false;
  if (!IsDigit(value, 1)) {
    if (fixed) return false;
    out = value[0] - '0';
    value.remove_prefix(1);
    return true;
  }
  out = (value[0] - '0') * 10 + (value[1] - '0');
  value.remove_prefix(2);
  return true;
}

void CutSpace(std::string_view& s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
}

// Matches a literal; a blank in it matches a run of blanks (or the end).
bool SkipLiteral(std::string_view& value, std::string_view literal) {
  while (!literal.empty()) {
    if (literal.front() == ' ') {
      // A blank in the literal needs at least one blank in the value unless the value is used up.
      // Thus ", " rejects ",06" at the "0" but accepts "," at the end of the text.
      if (!value.empty() && value.front() != ' ') return false;
      CutSpace(literal);
      CutSpace(value);
      continue;
    }
    if (value.empty() || value.front() != literal.front()) return false;
    literal.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// A signed hour offset "+3" / "-10" within -23..23: its length, or 0.
size_t SignedOffsetLength(std::string_view s) {
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return 0;
  size_t i = 1;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i] - '0');
    // Stopping early keeps a long run of digits from overflowing v.
    if (v > 100) return 0;
    ++i;
  }
  // A sign without digits and an offset above 23 both count as no offset.
  if (i == 1 || v > 23) return 0;
  return i;
}

// The length of a zone abbreviation at the start of value, or 0.
size_t ZoneLength(std::string_view value) {
  if (value.size() < 3) return 0;
  // Tested before the upper-case count below, which would stop at the lower-case letter.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  // An offset that does not fit adds 0, so "GMT+99" has length 3 and "+99" is left over as extra
  // text.
  if (value.substr(0, 3) == "GMT") return 3 + SignedOffsetLength(value.substr(3));
  if (value[0] == '+' || value[0] == '-') return SignedOffsetLength(value);
  // The count stops at six, so six or more capitals reach the default case and are refused as a
  // whole.
  size_t upper = 0;
  while (upper < value.size() && upper < 6 && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3: return 3;
    // Four and five letters must end in T, as in "CEST"; "WITA" is the one exception.
    case 4: return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5: return value[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// Matches text against one table from left to right and returns at the first failure. The layout
// string is used only to word the error.
template <size_t N>
base::Result<HttpTime> ParseLayout(std::string_view layout, const Piece (&pieces)[N], std::string_view text) {
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return base::Error("parsing time " + QuoteForMessage(text) + " as " + QuoteForMessage(layout) +
                       ": cannot parse " + QuoteForMessage(rest) + " as " + QuoteForMessage(elem));
  };
  auto out_of_range = [&](std::string_view what) {
    return base::Error("parsing time " + QuoteForMessage(text) + ": " + std::string(what) + " out of range");
  };

  std::string_view value = text;
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int64_t offset_seconds = 0;
  for (const Piece& p : pieces) {
    // Kept so that a failed field is reported from its beginning, even if part of it was already
    // taken.
    const std::string_view hold = value;
    bool ok = true;
    switch (p.elem) {
      case Elem::kLiteral:
        // SkipLiteral has already dropped the part that matched, so this error shows the text from
        // the point of the mismatch.
        if (!SkipLiteral(value, p.text)) return cannot(value, p.text);
        continue;
      case Elem::kShortDay:
        ok = LookupName(kShortDays, value) >= 0;
        break;
      case Elem::kLongDay:
        ok = LookupName(kLongDays, value) >= 0;
        break;
      case Elem::kZeroDay:
      case Elem::kUnderDay:
        if (p.elem == Elem::kUnderDay && !value.empty() && value.front() == ' ') value.remove_prefix(1);
        // The blank literal ahead of "_2" takes the whole run of blanks, so "Nov  6" arrives here
        // as "6". Only kZeroDay insists on two digits.
        ok = GetNum(value, p.elem == Elem::kZeroDay, day);
        if (ok && day > 31) return out_of_range("day");
        break;
      case Elem::kShortMonth: {
        int m = LookupName(kShortMonths, value);
        ok = m >= 0;
        // A failed lookup makes month 0, but the check after the switch returns before DaysInMonth
        // could use it as an index.
        month = m + 1;
        break;
      }
      case Elem::kLongYear:
        ok = value.size() >= 4 && IsDigit(value, 0) && IsDigit(value, 1) && IsDigit(value, 2) && IsDigit(value, 3);
        if (ok) {
          year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
          value.remove_prefix(4);
        }
        break;
      case Elem::kShortYear:
        ok = IsDigit(value, 0) && IsDigit(value, 1);
        if (ok) {
          year = (value[0] - '0') * 10 + (value[1] - '0');
          // The pivot is 69: "69" becomes 1969 and "68" becomes 2068.
          year += year >= 69 ? 1900 : 2000;
          value.remove_prefix(2);
        }
        break;
      case Elem::kHour:
        ok = GetNum(value, false, hour);
        if (ok && hour >= 24) return out_of_range("hour");
        break;
      case Elem::kMinute:
        ok = GetNum(value, true, minute);
        if (ok && minute >= 60) return out_of_range("minute");
        break;
      case Elem::kSecond:
        ok = GetNum(value, true, second);
        if (ok && second >= 60) return out_of_range("second");
        // A fraction the layout does not show: up to nine digits count.
        if (ok && value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          // Starts at 1 to pass over the point or comma.
          size_t n = 1;
          // Worth of the first decimal in nanoseconds: ".25" adds 200000000 and 50000000. After
          // nine digits scale is 0, and further digits are consumed without being counted.
          int64_t scale = 100000000;
          while (IsDigit(value, n)) {
            if (scale > 0) {
              nanos += (value[n] - '0') * scale;
              scale /= 10;
            }
            ++n;
          }
          value.remove_prefix(n);
        }
        break;
      case Elem::kZone: {
        if (value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          break;
        }
        size_t n = ZoneLength(value);
        ok = n > 0;
        if (ok) {
          std::string_view zone = value.substr(0, n);
          // ZoneLength gives "GMT" more than three characters only with a valid offset, so zone[3]
          // is the sign and the rest are digits. "GMT-10" yields -36000.
          if (zone.size() > 3 && zone.substr(0, 3) == "GMT") {
            int64_t hours = 0;
            for (char c : zone.substr(4)) hours = hours * 10 + (c - '0');
            offset_seconds = (zone[3] == '-' ? -hours : hours) * 3600;
          }
          value.remove_prefix(n);
        }
        break;
      }
    }
    if (!ok) return cannot(hold, p.text);
  }
  if (!value.empty()) {
    return base::Error("parsing time " + QuoteForMessage(text) + ": extra text: " + QuoteForMessage(value));
  }
  // Waits until here because the asctime form has its year last, and February needs the year. Day
  // 0, which GetNum lets through, is also caught here.
  if (day < 1 || day > DaysInMonth(year, month)) return out_of_range("day");

  // The offset is subtracted because the written time runs ahead of UTC by that much: 08:49:37
  // GMT+2 is 06:49:37 UTC.
  const int64_t seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return HttpTime{seconds, static_cast<int32_t>(nanos)};
}

}  // namespace

// Each attempt starts again from the full text. Errors of the first two are dropped, so even an
// IMF date with a bad hour is reported in terms of the asctime layout.
base::Result<HttpTime> ParseHttpDate(std::string_view text) {
  if (auto t = ParseLayout(kImfFixdateLayout, kImf, text); t.ok()) return t;
  if (auto t = ParseLayout(kRfc850Layout, kRfc850, text); t.ok()) return t;
  return ParseLayout(kAsctimeLayout, kAsctime, text);
}

}  // namespace timeutil
