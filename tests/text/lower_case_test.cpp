#include "text/lower_case.h"

#include <gtest/gtest.h>

#include "escaped.h"

namespace {

TEST(SimpleLowerTest, Table) {
  struct Case {
    char32_t in, want;
  } cases[] = {
      {U'A', U'a'},        {U'Z', U'z'},       {U'a', U'a'},   {U'@', U'@'},  {U'[', U'['},
      {U'\u00C0', U'\u00E0'},  // Latin capital A with grave
      {U'\u0130', U'i'},       // capital I with dot above: simple mapping is plain i
      {U'\u212A', U'k'},       // Kelvin sign
      {U'\u2126', U'\u03C9'},  // Ohm sign to omega
      {U'\u0391', U'\u03B1'},  // Greek Alpha
      {U'\u03A3', U'\u03C3'},  // Sigma: no final-sigma context in the simple mapping
      {U'\u0401', U'\u0451'},  // Cyrillic Io
      {U'\u1E9E', U'\u00DF'},  // capital sharp s
      {U'\u00DF', U'\u00DF'},  // sharp s has no simple lower (or upper) change
      {U'\U00010400', U'\U00010428'},  // Deseret
      {U'\U0001E900', U'\U0001E922'},  // Adlam
      {U'\uFFFD', U'\uFFFD'},
      {U'\u4E2D', U'\u4E2D'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(text::SimpleLower(c.in)), static_cast<uint32_t>(c.want))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

TEST(ToLowerSimpleTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"HeLLo World 123", "hello world 123"},
      {"\xC4\xB0STANBUL", "istanbul"},
      {"TAS\xE2\x84\xAA", "task"},
      {"\xC3\x84PFEL", "\xC3\xA4pfel"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},              // invalid byte
      {"\xE2\x84", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut-short sequence: one U+FFFD per byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(text::ToLowerSimple(c.in), c.want) << testsupport::Escaped(c.in);
}

}  // namespace
