// Syntax checking of JSON text (RFC 8259), byte by byte, so that a value can
// be checked in full before anything is decoded from it, whether it arrives
// whole or in pieces.
//
// Syntax errors read "invalid character 'x' <where>", where the phrase names
// the scanner's state: "looking for beginning of value", "looking for
// beginning of object key string", "after object key", "after object
// key:value pair", "after array element", "in string literal", "in string
// escape code", "in \u hexadecimal character escape", "in numeric literal",
// "after decimal point in numeric literal", "in exponent of numeric
// literal", "in literal true (expecting 'r')" (and so on for the letters of
// true, false and null), "after top-level value", and "exceeded max depth"
// for the array or object that opens level 10001.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace json {

inline constexpr size_t kMaxDepth = 10000;

// Where an object or array begins and ends: offsets into the scanned bytes
// of its opening bracket and of the byte after its closing one. A scan can
// record them (in order of their beginnings) so that a decoder passes over
// a value it does not read without reading it again.
struct Span {
  uint32_t begin;
  uint32_t end;
};

// The quoted form of a byte in a syntax message: 'a', '\'', '\\', '\n',
// '\x01', 'ï' (bytes from 0x80 up as the character with that code point),
// '\u0085' for those that are not printable.
std::string QuoteByte(unsigned char c);

class Scanner {
 public:
  Scanner();

  // Scans bytes that follow those fed before. Returns how many of them were
  // taken; fewer than given only when the value ended or an error was met.
  size_t Feed(std::string_view bytes);
  // The input has ended: a number at the top level is complete now.
  void End();
  // Records the spans of the objects and arrays scanned from now on into
  // spans (emptied first), offsets counted from the first byte fed.
  void RecordSpans(std::vector<Span>* spans);

  bool done() const { return state_ == kDone; }
  bool failed() const { return state_ == kError; }
  // Whether anything but whitespace has been seen.
  bool started() const { return started_; }
  const std::string& error() const { return error_; }

 private:
  enum State : uint8_t {
    kBeginValue, kBeginValueOrEmpty, kBeginStringOrEmpty, kBeginString, kEndValue,
    kInString, kInStringEsc, kEscU, kEscU1, kEscU12, kEscU123,
    kNeg, kZero, kInt, kDot, kDot0, kE, kESign, kE0,
    kT, kTr, kTru, kF, kFa, kFal, kFals, kN, kNu, kNul,
    kDone, kError,
  };
  enum Frame : uint8_t { kObjectKey, kObjectValue, kArrayValue };

  // One byte; returns false when the value ended before this byte or an
  // error was met (the byte is then not taken).
  bool Step(unsigned char c);
  bool EndValue(unsigned char c);
  bool BeginValue(unsigned char c);
  bool Push(Frame f, unsigned char c);
  void Pop();
  bool Fail(unsigned char c, std::string_view where);

  State state_ = kBeginValue;
  bool started_ = false;
  std::vector<Frame> stack_;
  std::string error_;
  // Span recording: where the byte being stepped is, and the open spans.
  std::vector<Span>* spans_ = nullptr;
  std::vector<uint32_t> open_spans_;  // indexes into *spans_
  uint64_t fed_ = 0;                  // bytes taken before the current Feed
  uint64_t at_ = 0;                   // the offset of the byte being stepped
};

// Checks that data holds exactly one JSON value, with only whitespace around
// it. Errors: a syntax message, "unexpected end of JSON input" for empty or
// cut-short data.
base::Status Validate(std::string_view data);

// The length of the first JSON value in data, leading whitespace included;
// what follows it is not examined. Errors: a syntax message, "EOF" when data
// holds only whitespace, "unexpected EOF" when it ends inside the value.
base::Result<size_t> FirstValueLength(std::string_view data);
// The same, recording the value's spans (see Span).
base::Result<size_t> FirstValueLength(std::string_view data, std::vector<Span>* spans);

// Reads from source until the first JSON value is complete and returns its
// bytes (leading whitespace included). source fills a buffer and returns the
// number of bytes read, 0 at the end, or an error, which is returned as it
// is. End-of-input errors are "EOF" and "unexpected EOF" as above.
using ByteSource = std::function<base::Result<size_t>(char* buf, size_t n)>;
base::Result<std::string> ReadFirstValue(const ByteSource& source);
// The same into out (replaced; its capacity is reused), returning nothing;
// with spans, recording the value's spans (see Span).
base::Status ReadFirstValueInto(const ByteSource& source, std::string& out, std::vector<Span>* spans = nullptr);

}  // namespace json
