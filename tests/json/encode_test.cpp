/*
 * Compares the JSON writer's output byte for byte: how strings are quoted and escaped, and how
 * nested containers are punctuated.
 */
#include "json/encode.h"

#include <gtest/gtest.h>

#include "escaped.h"

namespace {

TEST(EncodeTest, EscapesForTheWeb) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"hello", R"("hello")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash\n\r\t\b\f", R"("back\\slash\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // UTF-8 as it is
      {"bad\xff", R"("bad\ufffd")"},
      {"/", R"("/")"},
  };
  for (const Case& c : cases) {
    std::string out;
    // A fresh string for each case, so the comparison covers the surrounding quotes and nothing
    // left by an earlier row.
    json::AppendQuoted(out, c.in);
    EXPECT_EQ(out, c.out) << testsupport::Escaped(c.in);
  }
}

TEST(EncodeTest, WriterIsCompact) {
  json::Writer w;
  // No call asks for a comma or colon: the writer must place them itself, also after a nested
  // container closes, as before "e".
  w.BeginObject().Key("op").Int(1).Key("d").BeginObject().Key("a").Null().Key("b").Bool(false)
      .Key("c").BeginArray().Int(-2).String("x").EndArray().Key("e").BeginObject().EndObject()
      .EndObject().EndObject();
  EXPECT_EQ(w.str(), R"({"op":1,"d":{"a":null,"b":false,"c":[-2,"x"],"e":{}}})");
}

}  // namespace
