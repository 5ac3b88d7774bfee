/*
 * Moves one cursor forward through JSON text that has already been checked, which is why the
 * readers step over quotes, colons and literals without testing them. Peek tells the caller which
 * reader fits the next value; DecodeRecord finds the member for each key and hands the value to
 * its decode function, which may come back here for a nested record. The loops over objects and
 * arrays depend on each value being consumed before the next step. The first error is stored and
 * later ones are dropped.
 */
#include "json/decode.h"

#include "json/plain_run.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "text/utf8.h"

namespace json {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;  // the scanner has checked the digit
}

// The code unit of "\uXXXX" at p (p[0] == '\\', p[1] == 'u'), or -1.
int32_t EscapedUnit(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int32_t v = 0;
  for (int i = 2; i < 6; ++i) {
    char c = p[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return -1;
    v = v * 16 + Hex(c);
  }
  return v;
}

}  // namespace

Decoder::Kind Decoder::Peek() {
  SkipSpace();
  switch (p_ < end_ ? *p_ : 'n') {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't':
    case 'f': return Kind::kBool;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

std::string_view Decoder::KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// Relies on spans sorted by begin, since next_span_ moves forward and not back. With spans
// beginning at 0, 7 and 12 and the cursor at 7, the index stops at the second; the one at 12, if
// nested in it, is passed over by a later call.
bool Decoder::JumpSpan() {
  const auto at = static_cast<size_t>(p_ - begin_);
  while (next_span_ < spans_->size() && (*spans_)[next_span_].begin < at) ++next_span_;
  if (next_span_ == spans_->size() || (*spans_)[next_span_].begin != at) return false;
  const Span& span = (*spans_)[next_span_];
  // A span that would not move the cursor forward, or would carry it past the buffer, is ignored;
  // SkipValue then walks the value itself.
  if (span.end <= at || span.end > static_cast<size_t>(end_ - begin_)) return false;
  p_ = begin_ + span.end;
  return true;
}

void Decoder::SkipValue() {
  // Iterative, so that deeply nested members that nobody reads cost no stack.
  size_t depth = 0;
  do {
    SkipSpace();
    if (p_ >= end_) return;
    char c = *p_;
    if (depth == 0 && (c == '{' || c == '[') && spans_ != nullptr && JumpSpan()) return;
    if (c == '{' || c == '[') {
      ++depth;
      ++p_;
    } else if (c == '}' || c == ']') {
      --depth;
      ++p_;
    } else if (c == ',' || c == ':') {
      ++p_;
      continue;
    } else if (c == '"') {
      ++p_;
      for (;;) {
        p_ = internal::PlainRunEnd<false, false>(p_, end_);
        if (p_ >= end_ || *p_ == '"') break;
        p_ += 2;  // an escape: the backslash and the character after it
      }
      ++p_;
    } else {
      while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' &&
             *p_ != '\r' && *p_ != '\t')
        ++p_;
    }
  } while (depth > 0);
}

bool Decoder::ReadBool() {
  SkipSpace();
  bool v = *p_ == 't';
  p_ += v ? 4 : 5;
  return v;
}

void Decoder::ReadNull() {
  SkipSpace();
  p_ += 4;
}

std::string_view Decoder::ReadNumber() {
  SkipSpace();
  const char* start = p_;
  while (p_ < end_ && (*p_ == '-' || *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E' ||
                       (*p_ >= '0' && *p_ <= '9')))
    ++p_;
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

std::string_view Decoder::ReadRaw() {
  SkipSpace();
  const char* start = p_;
  SkipValue();
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

void Decoder::ReadString(std::string& out) {
  SkipSpace();
  ++p_;  // opening quote
  const char* run = p_;
  // Fast path: plain ASCII without escapes is copied as it stands.
  p_ = internal::PlainRunEnd<false, true>(p_, end_);
  if (p_ < end_ && *p_ == '"') {
    out.assign(run, static_cast<size_t>(p_ - run));
    ++p_;
    return;
  }
  out.assign(run, static_cast<size_t>(p_ - run));
  while (p_ < end_) {
    char c = *p_;
    if (c == '"') {
      ++p_;
      return;
    }
    if (c == '\\') {
      char e = p_[1];
      switch (e) {
        case 'b': out.push_back('\b'); p_ += 2; continue;
        case 'f': out.push_back('\f'); p_ += 2; continue;
        case 'n': out.push_back('\n'); p_ += 2; continue;
        case 'r': out.push_back('\r'); p_ += 2; continue;
        case 't': out.push_back('\t'); p_ += 2; continue;
        case 'u': break;
        default: out.push_back(e); p_ += 2; continue;
      }
      int32_t unit = EscapedUnit(p_, end_);
      // Stepping over this escape first lets the next call look for a low surrogate right behind
      // it.
      p_ += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int32_t low = EscapedUnit(p_, end_);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          p_ += 6;
          text::AppendRune(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                    (static_cast<char32_t>(low) - 0xDC00));
        } else {
          text::AppendRune(out, text::kReplacementChar);
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        text::AppendRune(out, text::kReplacementChar);
      } else {
        text::AppendRune(out, static_cast<char32_t>(unit));
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++p_;
      continue;
    }
    text::DecodedRune r = text::DecodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)));
    // Size 1 marks a bad byte; U+FFFD properly encoded in the input takes three bytes and is
    // copied like other text.
    if (r.rune == text::kReplacementChar && r.size == 1) {
      text::AppendRune(out, text::kReplacementChar);
    } else {
      out.append(p_, r.size);
    }
    p_ += r.size;
  }
}

// key points into the input or into scratch, so it must be used before the next call, which may
// overwrite scratch.
bool Decoder::ObjectNext(std::string& scratch, std::string_view& key, bool first) {
  SkipSpace();
  if (first) {
    ++p_;  // '{'
    SkipSpace();
  } else if (p_ < end_ && *p_ == ',') {
    ++p_;
    SkipSpace();
  }
  if (p_ >= end_ || *p_ == '}') {
    ++p_;
    return false;
  }
  // The key: a view into the input when it needs no decoding.
  const char* start = p_ + 1;
  const char* q = internal::PlainRunEnd<false, true>(start, end_);
  if (q < end_ && *q == '"') {
    key = std::string_view(start, static_cast<size_t>(q - start));
    p_ = q + 1;
  } else {
    ReadString(scratch);
    key = scratch;
  }
  SkipSpace();
  ++p_;  // ':'
  return true;
}

bool Decoder::ArrayNext(bool first) {
  SkipSpace();
  if (first) {
    ++p_;  // '['
    SkipSpace();
    // An empty array can show up here alone: in checked text a comma is followed by another
    // element.
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return false;
    }
    return p_ < end_;
  }
  if (p_ < end_ && *p_ == ',') {
    ++p_;
    return true;
  }
  ++p_;  // ']'
  return false;
}

void Decoder::Fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

void Decoder::Mismatch(std::string_view found, std::string_view type_name) {
  if (!error_) {
    std::string text = "json: cannot unmarshal ";
    text += found;
    if (!record_.empty() || !path_.empty()) {
      text += " into struct field ";
      text += record_;
      text += ".";
      // path_ runs from the outermost member while record_ names the innermost record: a bad id in
      // a User held by author reads User.author.id.
      for (size_t i = 0; i < path_.size(); ++i) {
        if (i > 0) text += ".";
        text += path_[i];
      }
    } else {
      text += " into value";
    }
    text += " of type ";
    text += type_name;
    error_ = std::move(text);
  }
  SkipValue();
}

Decoder::Context Decoder::EnterRecord(std::string_view name) {
  // Saving the path length lets LeaveRecord cut path_ back to it; the outer members' names stay,
  // so nested messages show the whole path.
  Context saved{record_, path_.size()};
  record_ = name;
  ++record_depth_;
  return saved;
}

void Decoder::LeaveRecord(const Context& saved) {
  record_ = saved.record;
  path_.resize(saved.path_len);
  --record_depth_;
}

void Decoder::PushField(std::string_view name) { path_.push_back(name); }

void Decoder::PopField() { path_.pop_back(); }

// Two indexes are needed because one ASCII letter of name may match several bytes of key: the
// Kelvin sign takes three, so a five-byte key can equal "key".
bool FoldEqual(std::string_view key, std::string_view name) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    auto c = static_cast<unsigned char>(key[i]);
    auto n = static_cast<unsigned char>(name[j]);
    unsigned char upper_n = (n >= 'a' && n <= 'z') ? static_cast<unsigned char>(n - 32) : n;
    if (c < 0x80) {
      unsigned char upper_c = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
      if (upper_c != upper_n) return false;
      ++i;
      ++j;
      continue;
    }
    // The only characters outside ASCII whose case-fold orbit holds an ASCII
    // letter are U+212A KELVIN SIGN (k) and U+017F LONG S (s).
    text::DecodedRune r = text::DecodeRune(key.substr(i));
    if ((r.rune == 0x212A && upper_n == 'K') || (r.rune == 0x017F && upper_n == 'S')) {
      i += r.size;
      ++j;
      continue;
    }
    return false;
  }
  return i == key.size() && j == name.size();
}

namespace internal {

std::string Qualified(std::string_view package, std::string_view name) {
  std::string q(package);
  if (!q.empty()) q += ".";
  q += name;
  return q;
}

void DecodeRecord(Decoder& d, void* out, std::string_view name, std::string_view package,
                  const Member* members, size_t count, const uint8_t* order, const uint8_t* start) {
  Decoder::Kind k = d.Peek();
  if (k == Decoder::Kind::kNull) return d.ReadNull();
  if (k != Decoder::Kind::kObject) return d.Mismatch(Decoder::KindName(k), Qualified(package, name));
  if (d.record_depth() >= kMaxRecordDepth) {
    d.Fail("json: exceeded max depth of " + std::to_string(kMaxRecordDepth) + " nested records");
    // Fail leaves the cursor on the object, so it still has to be skipped for the caller to go on.
    return d.SkipValue();
  }
  Decoder::Context saved = d.EnterRecord(name);
  d.ForEachMember([&](std::string_view key) {
    const Member* m = nullptr;
    const size_t group = key.size() < kMaxIndexedLength ? key.size() : kMaxIndexedLength;
    // With members id, bot and name, the key bot has group 3; start[3] is 1 and start[4] is 2, so
    // one name is compared.
    for (size_t k = start[group]; k < start[group + 1] && !m; ++k) {
      if (members[order[k]].name == key) m = &members[order[k]];
    }
    // Folding can match names of another byte length, so this pass ignores the groups and tries
    // the members in declared order.
    for (size_t i = 0; i < count && !m; ++i) {
      if (FoldEqual(key, members[i].name)) m = &members[i];
    }
    if (!m) return d.SkipValue();
    d.PushField(m->name);
    m->decode(d, out);
    d.PopField();
  });
  d.LeaveRecord(saved);
}

bool ParseInt(std::string_view lit, int64_t& out) {
  if (lit.find_first_of(".eE") != std::string_view::npos) return false;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  // from_chars reports a value outside the 64-bit range through ec; the pointer test demands that
  // the whole literal was used.
  return ec == std::errc() && ptr == lit.data() + lit.size();
}

bool ParseUint(std::string_view lit, uint64_t& out) {
  if (lit.empty() || lit[0] == '-' || lit.find_first_of(".eE") != std::string_view::npos) return false;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  return ec == std::errc() && ptr == lit.data() + lit.size();
}

bool ParseDouble(std::string_view lit, double& out) {
  // strtod needs a terminating zero, which a view into the input does not promise.
  std::string s(lit);
  // strtod sets errno on a range error but does not clear it, so an old ERANGE would be mistaken
  // for this call's.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  // Overflow is an error; underflow rounds towards zero as usual.
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

}  // namespace internal
}  // namespace json
