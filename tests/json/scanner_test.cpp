/*
 * Drives the scanner in three ways: validating a whole buffer, measuring the first value in a
 * buffer, and reading the first value from a source that delivers pieces. Errors are compared by
 * their full text, so rewording a message breaks rows here. Input that stops early is worded by
 * entry point: validation says "unexpected end of JSON input", while measuring says "EOF" if only
 * blanks were met and "unexpected EOF" once a value has begun.
 */
#include "json/scanner.h"

#include <gtest/gtest.h>

#include <string>

#include "base_printers.h"
#include "escaped.h"

namespace {

struct SyntaxCase {
  std::string input;
  std::string error;  // empty: valid
};

// Whole-buffer checks: every state's phrase, at a representative position.
const SyntaxCase kWholeBuffer[] = {
    {R"({"a":[1,2.5e-3,true,false,null,"x\u00e9\n"]})", ""},
    {"", "unexpected end of JSON input"},
    {"   \n\t", "unexpected end of JSON input"},
    {"{", "unexpected end of JSON input"},
    {"\"abc", "unexpected end of JSON input"},
    {"12", ""},
    {"-", "unexpected end of JSON input"},
    {"x", "invalid character 'x' looking for beginning of value"},
    {"[1,]", "invalid character ']' looking for beginning of value"},
    {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
    {"{1:2}", "invalid character '1' looking for beginning of object key string"},
    {R"({"a" 1})", "invalid character '1' after object key"},
    {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
    {"[1 2]", "invalid character '2' after array element"},
    {"\"a\x01\"", "invalid character '\\x01' in string literal"},
    {"\"a\tb\"", "invalid character '\\t' in string literal"},
    {R"("\x")", "invalid character 'x' in string escape code"},
    {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
    {"-a", "invalid character 'a' in numeric literal"},
    {"1.x", "invalid character 'x' after decimal point in numeric literal"},
    {"1e+x", "invalid character 'x' in exponent of numeric literal"},
    {"1Ex", "invalid character 'x' in exponent of numeric literal"},
    {"01", "invalid character '1' after top-level value"},
    {"tx", "invalid character 'x' in literal true (expecting 'r')"},
    {"trx", "invalid character 'x' in literal true (expecting 'u')"},
    {"trux", "invalid character 'x' in literal true (expecting 'e')"},
    {"fx", "invalid character 'x' in literal false (expecting 'a')"},
    {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
    {"nx", "invalid character 'x' in literal null (expecting 'u')"},
    {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
    {"{} {}", "invalid character '{' after top-level value"},
    {"[]x", "invalid character 'x' after top-level value"},
    {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},  // byte-order mark
    {"[\x7F]", "invalid character '\\x7f' looking for beginning of value"},
    {"[\x85]", "invalid character '\\u0085' looking for beginning of value"},
    {"[\xA0]", "invalid character '\\u00a0' looking for beginning of value"},
    {"['']", "invalid character '\\'' looking for beginning of value"},
    {"[\\]", "invalid character '\\\\' looking for beginning of value"},
    {"[\a]", "invalid character '\\a' looking for beginning of value"},
    {"[\v]", "invalid character '\\v' looking for beginning of value"},
};

TEST(ValidateTest, MessagesNameTheStateWhereTheByteWasMet) {
  for (const SyntaxCase& c : kWholeBuffer) {
    base::Status err = json::Validate(c.input);
    if (c.error.empty()) {
      // Comparing with OkStatus() hands gtest the status itself to print, where a bare ok() would
      // show only false.
      EXPECT_EQ(err, base::OkStatus()) << testsupport::Escaped(c.input);
    } else {
      // Input wrongly accepted ends the whole test, leaving later rows unrun; a wrong message is
      // only recorded and the loop goes on.
      ASSERT_FALSE(err.ok()) << testsupport::Escaped(c.input);
      EXPECT_EQ(err.text(), c.error) << testsupport::Escaped(c.input);
    }
  }
}

TEST(FirstValueTest, StreamEndsAndWhatFollowsTheValue) {
  struct Case {
    std::string input;
    std::string error;
    // Offset just past the value, counted from the start of the buffer: " [1]]" gives one blank
    // plus three bytes, 4. Trailing blanks are left out, so "12 " gives 2. Rows that expect an
    // error hold 0 here, which is not compared.
    size_t length;
  } cases[] = {
      {"", "EOF", 0},
      {" \r\n\t ", "EOF", 0},
      {"{\"a\":", "unexpected EOF", 0},
      {"  [1, 2", "unexpected EOF", 0},
      {"-", "unexpected EOF", 0},
      {"{} trailing \xff garbage", "", 2},
      {" [1]]", "", 4},
      {"12 ", "", 2},
      {"12", "", 2},
      {"\"s\"x", "", 3},
      {"{\"a\" 1}", "invalid character '1' after object key", 0},
  };
  for (const Case& c : cases) {
    base::Result<size_t> n = json::FirstValueLength(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(n.ok()) << testsupport::Escaped(c.input) << ": " << n.error().text();
      EXPECT_EQ(*n, c.length) << testsupport::Escaped(c.input);
    } else {
      ASSERT_FALSE(n.ok()) << testsupport::Escaped(c.input);
      EXPECT_EQ(n.error().text(), c.error) << testsupport::Escaped(c.input);
    }
  }
}

TEST(FirstValueTest, ReadsAStreamInPiecesUpToTheEndOfTheValue) {
  // The value ends at offset 12 + 10000 + 2 = 10014 of 10026 bytes. If each read takes its full 7
  // bytes, the one that reaches the closing brace stops at 1431 * 7 = 10017, so some of the tail
  // stays unread.
  std::string data = "  {\"token\":\"" + std::string(10000, 'x') + "\"}{ never read";
  size_t pos = 0;
  int reads = 0;
  base::Result<std::string> v = json::ReadFirstValue([&](char* buf, size_t n) -> base::Result<size_t> {
    ++reads;
    // The smallest of the room offered, 7 and what is left. Including what is left keeps the copy
    // inside data and makes an exhausted source return 0.
    size_t k = std::min<size_t>({n, 7, data.size() - pos});  // tiny pieces
    std::copy_n(data.data() + pos, k, buf);
    pos += k;
    return k;
  });
  ASSERT_TRUE(v.ok()) << v.error().text();
  // The expected text starts at offset 0, so the two leading blanks belong to the result; the + 1
  // keeps the closing brace and drops the one that opens the tail.
  EXPECT_EQ(*v, data.substr(0, data.find("}{") + 1));
  EXPECT_LT(pos, data.size());  // stopped at the value's end
}

// The source fails on its first call, and its text must come out with no prefix added and not
// turned into a syntax or EOF error.
TEST(FirstValueTest, SourceErrorsPassThrough) {
  base::Result<std::string> v =
      json::ReadFirstValue([](char*, size_t) -> base::Result<size_t> { return base::Error("read x: boom"); });
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().text(), "read x: boom");
}

TEST(DepthTest, TenThousandLevelsPassAndOneMoreFails) {
  for (char open : {'[', '{'}) {
    // Wraps the number 1 in depth containers of one kind. An object level needs a key to be valid,
    // so depth 2 gives [[1]] or {"a":{"a":1}}.
    auto nest = [&](size_t depth) {
      std::string s;
      for (size_t i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"a\":";
      s += "1";
      for (size_t i = 0; i < depth; ++i) s += open == '[' ? ']' : '}';
      return s;
    };
    EXPECT_EQ(json::Validate(nest(10000)), base::OkStatus());
    // One level past the limit, and otherwise valid JSON, so depth is the only possible reason to
    // reject it.
    base::Status err = json::Validate(nest(10001));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), std::string("invalid character '") + open + "' exceeded max depth");
  }
  // Too deep inside a stream that ends early still fails on depth first.
  base::Result<size_t> cut = json::FirstValueLength("{\"x\":" + std::string(20000, '['));
  // The outer object is level 1, so the 10000th bracket opens level 10001 and fails there, long
  // before the input runs out.
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().text(), "invalid character '[' exceeded max depth");
}

}  // namespace
