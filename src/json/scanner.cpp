#include "json/scanner.h"

#include "json/plain_run.h"

#include <cstdint>
#include <cstring>

namespace json {
namespace {

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Printable in the sense of a graphic character or a plain space; within
// U+0080..U+00FF the exceptions are the C1 controls, the no-break space and
// the soft hyphen.
bool PrintableLatin1(unsigned char c) { return c > 0xA0 && c != 0xAD; }

}  // namespace

std::string QuoteByte(unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  std::string q = "'";
  switch (c) {
    case '\'': q += "\\'"; break;
    case '\\': q += "\\\\"; break;
    case '\a': q += "\\a"; break;
    case '\b': q += "\\b"; break;
    case '\t': q += "\\t"; break;
    case '\n': q += "\\n"; break;
    case '\v': q += "\\v"; break;
    case '\f': q += "\\f"; break;
    case '\r': q += "\\r"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        q += "\\x";
        q += kHex[c >> 4];
        q += kHex[c & 15];
      } else if (c < 0x80) {
        q += static_cast<char>(c);
      } else if (PrintableLatin1(c)) {
        // The two-byte UTF-8 form of the code point equal to c: 0xEF gives 0xC0 | 3 = 0xC3 and
        // 0x80 | 0x2F = 0xAF, which is U+00EF.
        q += static_cast<char>(0xC0 | (c >> 6));
        q += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        q += "\\u00";
        q += kHex[c >> 4];
        q += kHex[c & 15];
      }
  }
  q += "'";
  return q;
}

Scanner::Scanner() { stack_.reserve(16); }

bool Scanner::Fail(unsigned char c, std::string_view where) {
  // kError is final: Step refuses further bytes from here on, so the first message is the one that
  // stays.
  state_ = kError;
  error_ = "invalid character " + QuoteByte(c) + " " + std::string(where);
  return false;
}

bool Scanner::Push(Frame f, unsigned char c) {
  stack_.push_back(f);
  if (stack_.size() > kMaxDepth) return Fail(c, "exceeded max depth");
  if (spans_ != nullptr) {
    // Offsets past 32 bits are not recorded; such a container is read through.
    if (at_ < UINT32_MAX) {
      open_spans_.push_back(static_cast<uint32_t>(spans_->size()));
      spans_->push_back(Span{static_cast<uint32_t>(at_), 0});
    } else {
      open_spans_.push_back(UINT32_MAX);
    }
  }
  return true;
}

void Scanner::Pop() {
  stack_.pop_back();
  state_ = stack_.empty() ? kDone : kEndValue;
  if (spans_ != nullptr && !open_spans_.empty()) {
    if (open_spans_.back() != UINT32_MAX) (*spans_)[open_spans_.back()].end = static_cast<uint32_t>(at_ + 1);
    open_spans_.pop_back();
  }
}

void Scanner::RecordSpans(std::vector<Span>* spans) {
  spans_ = spans;
  open_spans_.clear();
  if (spans_ != nullptr) spans_->clear();
}

bool Scanner::BeginValue(unsigned char c) {
  // Reached only with a byte that is not whitespace, which lets callers tell blank input ("EOF")
  // from a value cut short ("unexpected EOF").
  started_ = true;
  switch (c) {
    case '{':
      state_ = kBeginStringOrEmpty;
      return Push(kObjectKey, c);
    case '[':
      state_ = kBeginValueOrEmpty;
      return Push(kArrayValue, c);
    case '"': state_ = kInString; return true;
    case '-': state_ = kNeg; return true;
    case '0': state_ = kZero; return true;
    case 't': state_ = kT; return true;
    case 'f': state_ = kF; return true;
    case 'n': state_ = kN; return true;
    default:
      if (c >= '1' && c <= '9') {
        state_ = kInt;
        return true;
      }
      return Fail(c, "looking for beginning of value");
  }
}

// After a complete value: c is the byte that follows it.
bool Scanner::EndValue(unsigned char c) {
  // At the top level only a number gets here, since strings, literals and containers set kDone on
  // their own last byte. Returning false leaves c untaken: for "12 " the length is 2.
  if (stack_.empty()) {
    state_ = kDone;
    return false;  // c belongs to what follows the value
  }
  // Set before the whitespace test because the state may still be a number's; without it, "[1 2]"
  // would go on reading the 2 as a digit of the 1.
  state_ = kEndValue;
  if (IsSpace(c)) return true;
  // A reference, so an object's frame switches between key and value in place; the stack grows and
  // shrinks only with brackets.
  Frame& top = stack_.back();
  switch (top) {
    case kObjectKey:
      if (c == ':') {
        top = kObjectValue;
        state_ = kBeginValue;
        return true;
      }
      return Fail(c, "after object key");
    case kObjectValue:
      if (c == ',') {
        top = kObjectKey;
        // Not kBeginStringOrEmpty: after a comma a key is required, so "{"a":1,}" fails at the
        // brace.
        state_ = kBeginString;
        return true;
      }
      if (c == '}') {
        Pop();
        return true;
      }
      return Fail(c, "after object key:value pair");
    case kArrayValue:
      if (c == ',') {
        state_ = kBeginValue;
        return true;
      }
      if (c == ']') {
        Pop();
        return true;
      }
      return Fail(c, "after array element");
  }
  return Fail(c, "after array element");
}

bool Scanner::Step(unsigned char c) {
  switch (state_) {
    case kBeginValue:
      if (IsSpace(c)) return true;
      return BeginValue(c);
    case kBeginValueOrEmpty:
      if (IsSpace(c)) return true;
      if (c == ']') {
        Pop();
        return true;
      }
      return BeginValue(c);
    case kBeginStringOrEmpty:
      if (IsSpace(c)) return true;
      if (c == '}') {
        Pop();
        return true;
      }
      [[fallthrough]];
    case kBeginString:
      if (IsSpace(c)) return true;
      if (c == '"') {
        state_ = kInString;
        return true;
      }
      return Fail(c, "looking for beginning of object key string");
    case kEndValue:
      return EndValue(c);
    case kInString:
      if (c == '"') {
        state_ = kEndValue;
        if (stack_.empty()) state_ = kDone;
        return true;
      }
      if (c == '\\') {
        state_ = kInStringEsc;
        return true;
      }
      // Bytes from 0x80 up are accepted as they are; UTF-8 validity is not checked here.
      if (c < 0x20) return Fail(c, "in string literal");
      return true;
    case kInStringEsc:
      switch (c) {
        case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
          state_ = kInString;
          return true;
        case 'u':
          state_ = kEscU;
          return true;
        default:
          return Fail(c, "in string escape code");
      }
    case kEscU:
    case kEscU1:
    case kEscU12:
    case kEscU123:
      if (!IsHex(c)) return Fail(c, "in \\u hexadecimal character escape");
      // Adding 1 steps through kEscU, kEscU1, kEscU12 and kEscU123, so these must stay adjacent
      // and in this order in the enum. The fourth digit returns to the string.
      state_ = state_ == kEscU123 ? kInString : static_cast<State>(state_ + 1);
      return true;
    case kNeg:
      if (c == '0') {
        state_ = kZero;
        return true;
      }
      if (c >= '1' && c <= '9') {
        state_ = kInt;
        return true;
      }
      return Fail(c, "in numeric literal");
    case kInt:
      if (IsDigit(c)) return true;
      [[fallthrough]];
    // No digit is accepted after a leading zero. For "01" at the top level the value ends after
    // the 0 and Validate then rejects the 1; inside an array the 1 fails as "after array element".
    case kZero:
      if (c == '.') {
        state_ = kDot;
        return true;
      }
      if (c == 'e' || c == 'E') {
        state_ = kE;
        return true;
      }
      return EndValue(c);
    case kDot:
      if (IsDigit(c)) {
        state_ = kDot0;
        return true;
      }
      return Fail(c, "after decimal point in numeric literal");
    case kDot0:
      if (IsDigit(c)) return true;
      if (c == 'e' || c == 'E') {
        state_ = kE;
        return true;
      }
      return EndValue(c);
    case kE:
      if (c == '+' || c == '-') {
        state_ = kESign;
        return true;
      }
      [[fallthrough]];
    case kESign:
      if (IsDigit(c)) {
        state_ = kE0;
        return true;
      }
      return Fail(c, "in exponent of numeric literal");
    case kE0:
      if (IsDigit(c)) return true;
      return EndValue(c);
    // Literals need no byte after them: the last letter completes the value at once, so in "truex"
    // the x is already outside it.
    case kT: if (c != 'r') return Fail(c, "in literal true (expecting 'r')"); state_ = kTr; return true;
    case kTr: if (c != 'u') return Fail(c, "in literal true (expecting 'u')"); state_ = kTru; return true;
    case kTru: if (c != 'e') return Fail(c, "in literal true (expecting 'e')"); state_ = stack_.empty() ? kDone : kEndValue; return true;
    case kF: if (c != 'a') return Fail(c, "in literal false (expecting 'a')"); state_ = kFa; return true;
    case kFa: if (c != 'l') return Fail(c, "in literal false (expecting 'l')"); state_ = kFal; return true;
    case kFal: if (c != 's') return Fail(c, "in literal false (expecting 's')"); state_ = kFals; return true;
    case kFals: if (c != 'e') return Fail(c, "in literal false (expecting 'e')"); state_ = stack_.empty() ? kDone : kEndValue; return true;
    case kN: if (c != 'u') return Fail(c, "in literal null (expecting 'u')"); state_ = kNu; return true;
    case kNu: if (c != 'l') return Fail(c, "in literal null (expecting 'l')"); state_ = kNul; return true;
    case kNul: if (c != 'l') return Fail(c, "in literal null (expecting 'l')"); state_ = stack_.empty() ? kDone : kEndValue; return true;
    case kDone:
    case kError:
      return false;
  }
  return false;
}

size_t Scanner::Feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  auto taken = [&](size_t count) {
    fed_ += count;
    return count;
  };
  // The common tokens, when whole within the bytes at hand, are taken here
  // at once; everything else (brackets, escapes, tokens cut by the end of
  // the bytes, and every error) goes through Step, byte by byte, which
  // decides exactly as it would for the whole token.
  auto after_value = [&] { state_ = stack_.empty() ? kDone : kEndValue; };
  while (i < n) {
    const unsigned char c = p[i];
    switch (state_) {
      case kInString: {
        const char* from = bytes.data() + i;
        i += static_cast<size_t>(internal::PlainRunEnd<true, false>(from, bytes.data() + n) - from);
        if (i == n) return taken(i);
        if (p[i] == '"') {
          after_value();
          ++i;
          if (state_ == kDone) return taken(i);
          continue;
        }
        break;  // an escape, or a control character
      }
      case kEndValue: {
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        Frame& top = stack_.back();
        if (c == ',' && top == kObjectValue) {
          top = kObjectKey;
          state_ = kBeginString;
          ++i;
          continue;
        }
        if (c == ',' && top == kArrayValue) {
          state_ = kBeginValue;
          ++i;
          continue;
        }
        if (c == ':' && top == kObjectKey) {
          top = kObjectValue;
          state_ = kBeginValue;
          ++i;
          continue;
        }
        break;
      }
      case kBeginString:
      case kBeginStringOrEmpty:
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        if (c == '"') {
          state_ = kInString;
          ++i;
          continue;
        }
        break;
      case kBeginValue:
      case kBeginValueOrEmpty: {
        if (IsSpace(c)) {
          ++i;
          continue;
        }
        if (c == '"') {
          started_ = true;
          state_ = kInString;
          ++i;
          continue;
        }
        const size_t left = n - i;
        size_t literal = 0;
        if (c == 'n' && left >= 4 && std::memcmp(p + i, "null", 4) == 0) literal = 4;
        if (c == 't' && left >= 4 && std::memcmp(p + i, "true", 4) == 0) literal = 4;
        if (c == 'f' && left >= 5 && std::memcmp(p + i, "false", 5) == 0) literal = 5;
        if (literal != 0) {
          started_ = true;
          i += literal;
          after_value();
          if (state_ == kDone) return taken(i);
          continue;
        }
        // An integer inside a container whose end is within the bytes: the
        // byte after it is then taken as after any value.
        if (!stack_.empty() && (c == '-' || IsDigit(c))) {
          size_t j = i + (c == '-' ? 1 : 0);
          const size_t digits_from = j;
          if (j < n && p[j] == '0') {
            ++j;
          } else {
            while (j < n && IsDigit(p[j])) ++j;
          }
          const bool whole = j > digits_from && j < n && p[j] != '.' && p[j] != 'e' && p[j] != 'E' &&
                             !(p[digits_from] == '0' && IsDigit(p[j]));
          if (whole) {
            started_ = true;
            state_ = kEndValue;
            i = j;
            continue;
          }
        }
        break;
      }
      default:
        break;
    }
    at_ = fed_ + i;
    if (!Step(p[i])) return taken(i);
    ++i;
    if (state_ == kDone) return taken(i);
  }
  return taken(i);
}

void Scanner::End() {
  // These are the states in which a number is complete. "-", "1." and "1e" are not among them and
  // stay unfinished, as does anything inside an open container.
  if (stack_.empty() && (state_ == kZero || state_ == kInt || state_ == kDot0 || state_ == kE0)) {
    state_ = kDone;
  }
}

base::Status Validate(std::string_view data) {
  Scanner s;
  size_t n = s.Feed(data);
  if (s.failed()) return base::Error(s.error());
  if (!s.done()) {
    s.End();
    if (!s.done()) return base::Error("unexpected end of JSON input");
  }
  // If End had to finish a number, Feed took all the data, n equals data.size() and nothing is
  // left to check.
  for (size_t i = n; i < data.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (!IsSpace(c)) return base::Error("invalid character " + QuoteByte(c) + " after top-level value");
  }
  return base::OkStatus();
}

base::Result<size_t> FirstValueLength(std::string_view data) { return FirstValueLength(data, nullptr); }

base::Result<size_t> FirstValueLength(std::string_view data, std::vector<Span>* spans) {
  Scanner s;
  s.RecordSpans(spans);
  size_t n = s.Feed(data);
  if (s.failed()) return base::Error(s.error());
  if (!s.done()) {
    s.End();
    if (!s.done()) return base::Error(s.started() ? "unexpected EOF" : "EOF");
  }
  return n;
}

base::Status ReadFirstValueInto(const ByteSource& source, std::string& out, std::vector<Span>* spans) {
  constexpr size_t kChunk = 4096;
  Scanner s;
  s.RecordSpans(spans);
  out.clear();
  for (;;) {
    // The source writes straight into out; what the value does not take is
    // cut off again.
    const size_t have = out.size();
    out.resize(have + kChunk);
    base::Result<size_t> got = source(out.data() + have, kChunk);
    if (!got.ok()) {
      out.resize(have);
      return got.error();
    }
    if (*got == 0) {
      out.resize(have);
      s.End();
      if (!s.done()) return base::Error(s.started() ? "unexpected EOF" : "EOF");
      return base::OkStatus();
    }
    const size_t taken = s.Feed(std::string_view(out.data() + have, *got));
    out.resize(have + taken);
    if (s.failed()) return base::Error(s.error());
    if (s.done()) return base::OkStatus();
  }
}

base::Result<std::string> ReadFirstValue(const ByteSource& source) {
  std::string out;
  if (base::Status st = ReadFirstValueInto(source, out); !st.ok()) return st.error();
  return out;
}

}  // namespace json
