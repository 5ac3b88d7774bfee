// Compact JSON writing (no blanks or line breaks). Strings are escaped as
// web-safe JSON: '"' and '\\' and control characters escaped (\b \f \n \r
// \t, others as \u00XX), '<', '>' and '&' as \u003c, \u003e and \u0026,
// U+2028 and U+2029 as \u2028 and \u2029, bytes that are not valid UTF-8 as
// \ufffd; all other characters go out as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view name);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // Appends already-encoded JSON as a value.
  Writer& Raw(std::string_view json);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  bool need_comma_ = false;
};

// The quoted, escaped form of s.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace json
