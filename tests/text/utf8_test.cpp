/*
 * Pins which byte sequences text::ValidUtf8 accepts, with rows just inside and just outside the
 * limits, such as U+10FFFF and the first value above it.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include "escaped.h"

namespace {

TEST(ValidUtf8, Table) {
  struct Case {
    // As a C string a row ends at its first NUL, so a text containing one would need a
    // std::string_view with a length.
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},              // é
      {"\xe2\x82\xac", true},          // €
      {"\xf0\x9f\x98\x80", true},      // emoji
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong, 3 bytes
      {"\xf0\x80\x80\xaf", false},     // overlong, 4 bytes
      {"\xed\xa0\x80", false},         // surrogate
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xff", false},
      {"\x80", false},                 // lone continuation byte
      {"\xe2\x82", false},             // truncated
      {"\xe2\x28\xa1", false},         // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(text::ValidUtf8(c.text), c.valid) << testsupport::Escaped(c.text);
}

}  // namespace
