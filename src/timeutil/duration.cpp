/*
 * Formats a duration from right to left into a fixed buffer: the unit letter goes in first, then
 * the fraction, then the whole number, with pos marking the first used byte. PutFrac and PutInt
 * both move pos down, so calls run from the smallest unit to the largest.
 */
#include "timeutil/duration.h"

#include <cstdint>

namespace timeutil {
namespace {

// Writes v / 10^prec with its fraction, trailing zeros (and a bare point)
// dropped, in front of pos. Returns v / 10^prec.
uint64_t PutFrac(char* buf, int& pos, uint64_t v, int prec) {
  // Turns true at the first non-zero digit from the right. With v = 1500 and prec = 3, two zeros
  // are dropped, "5" and "." are written, and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--pos] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--pos] = '.';
  return v;
}

void PutInt(char* buf, int& pos, uint64_t v) {
  if (v == 0) {
    buf[--pos] = '0';
    return;
  }
  while (v > 0) {
    buf[--pos] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  char buf[40];
  int pos = sizeof buf;
  bool neg = n < 0;
  // Negated as unsigned because the lowest int64_t has no positive counterpart.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    buf[--pos] = 's';
    if (u < 1000ULL) {
      prec = 0;
      buf[--pos] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" in UTF-8, written back to front.
      buf[--pos] = static_cast<char>(0xB5);
      buf[--pos] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--pos] = 'm';
    }
    u = PutFrac(buf, pos, u, prec);
    PutInt(buf, pos, u);
  } else {
    buf[--pos] = 's';
    u = PutFrac(buf, pos, u, 9);
    PutInt(buf, pos, u % 60);
    u /= 60;
    // Tests the total minutes left, so 3600 s still writes "0m" before "1h".
    if (u > 0) {
      buf[--pos] = 'm';
      PutInt(buf, pos, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--pos] = 'h';
        PutInt(buf, pos, u);
      }
    }
  }
  if (neg) buf[--pos] = '-';
  return std::string(buf + pos, sizeof buf - static_cast<size_t>(pos));
}

}  // namespace timeutil
