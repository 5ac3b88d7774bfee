#include "text/quote.h"

#include <gtest/gtest.h>

namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xC3\xA9t\xC3\xA9", "\"\xC3\xA9t\xC3\xA9\""},  // printable non-ASCII stays
      {"\xFF", R"("\xff")"},                            // invalid byte
      {"\xE2\x80\xA8", R"("\u2028")"},                  // line separator
      {"\xC2\x85", R"("\u0085")"},                      // C1 control
  };
  for (const Case& c : cases) EXPECT_EQ(text::Quote(c.in), c.want);
}

}  // namespace
