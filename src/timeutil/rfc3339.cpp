/*
 * Parses RFC 3339 text into UTC seconds and nanoseconds, and formats such a time back as text.
 * Parsing moves a Reader once across the text, checks the ranges of date and time, then reads
 * fraction and offset and combines them all. Formatting goes the other way and writes the zone as
 * Z, so an offset that was read is not preserved.
 */
#include "timeutil/rfc3339.h"

#include <cstdio>

#include "timeutil/civil.h"

namespace timeutil {
namespace {

// A cursor over the text. Digits and Char move it only on success, so a caller can try another
// form at the same place after a failure.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  // Exactly n decimal digits.
  bool Digits(int n, int& out) {
    // pos_ never passes the end, so this subtraction cannot wrap.
    if (s_.size() - pos_ < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + static_cast<size_t>(i)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<size_t>(n);
    out = v;
    return true;
  }
  // b = 0 means there is no second choice; the test for it keeps a zero byte in the text from
  // matching.
  bool Char(char a, char b = 0) {
    if (pos_ < s_.size() && (s_[pos_] == a || (b != 0 && s_[pos_] == b))) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AtDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  // Has no bounds check of its own, so call it only after AtDigit returned true.
  char Take() { return s_[pos_++]; }
  bool AtEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

base::Error Bad(std::string_view text, std::string_view why) {
  std::string msg = "parsing time \"";
  if (text.size() > 64) {
    msg.append(text.substr(0, 64));
    msg += "...";
  } else {
    msg.append(text);
  }
  msg += "\": ";
  msg += why;
  return base::Error(std::move(msg));
}

}  // namespace

base::Result<Time> ParseRFC3339(std::string_view text) {
  Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.Digits(4, year) || !r.Char('-') || !r.Digits(2, month) || !r.Char('-') ||
      !r.Digits(2, day)) {
    return Bad(text, "not an RFC 3339 date (YYYY-MM-DD)");
  }
  if (!r.Char('T', 't')) return Bad(text, "missing 'T' between date and time");
  if (!r.Digits(2, hour) || !r.Char(':') || !r.Digits(2, minute) || !r.Char(':') ||
      !r.Digits(2, second)) {
    return Bad(text, "not an RFC 3339 time of day (HH:MM:SS)");
  }
  if (year == 0) return Bad(text, "year out of range");
  // Must come before the day check, since DaysInMonth uses month - 1 as an array index.
  if (month < 1 || month > 12) return Bad(text, "month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return Bad(text, "day out of range");
  if (hour > 23) return Bad(text, "hour out of range");
  if (minute > 59) return Bad(text, "minute out of range");
  if (second > 60) return Bad(text, "second out of range");

  int32_t nanos = 0;
  if (r.Char('.')) {
    if (!r.AtDigit()) return Bad(text, "fraction without digits");
    // Worth of the first decimal: ".123" gives 100000000 + 20000000 + 3000000. Nine nines make
    // 999999999, which still fits int32_t.
    int32_t scale = 100000000;
    while (r.AtDigit()) {
      int digit = r.Take() - '0';
      nanos += digit * scale;
      scale /= 10;  // digits past the ninth add 0
    }
  }

  int offset_seconds = 0;
  if (!r.Char('Z', 'z')) {
    int sign;
    if (r.Char('+')) {
      sign = 1;
    } else if (r.Char('-')) {
      sign = -1;
    } else {
      return Bad(text, "missing time zone offset (Z or +HH:MM)");
    }
    int oh = 0, om = 0;
    if (!r.Digits(2, oh) || !r.Char(':') || !r.Digits(2, om)) {
      return Bad(text, "bad time zone offset (want +HH:MM)");
    }
    if (oh > 23 || om > 59) return Bad(text, "time zone offset out of range");
    // The sign covers hours and minutes alike: "-05:30" is -19800.
    offset_seconds = sign * (oh * 3600 + om * 60);
  }
  if (!r.AtEnd()) return Bad(text, "extra text after the time");

  // A second of 60 carries over by plain addition: 23:59:60 adds 86400, which is midnight of the
  // next day.
  int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return Time{secs - offset_seconds, nanos};
}

std::string FormatRFC3339(const Time& t) {
  int64_t days = t.unix_seconds / 86400;
  int64_t rem = t.unix_seconds % 86400;
  // Division truncates toward zero, so times before 1970 need rounding down. For -1, days 0 and
  // rem -1 become -1 and 86399, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilDate c = CivilFromDays(days);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d",
                        static_cast<long long>(c.year), c.month, c.day, static_cast<int>(rem / 3600),
                        static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (t.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes ".005000000", then ".005". A
    // non-zero digit is sure to exist here, so the trimming stops before the point.
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace timeutil
