/*
 * Checks the two text-to-number parsers with tables of inputs. A row holds either the value
 * expected or the exact error message, and the loop picks the branch by whether the optional has a
 * value. The messages have the form of Go's strconv errors and keep bad syntax apart from a value
 * out of range.
 */
#include "text/number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace {

// Rows sit on both sides of the limits: 2147483647 parses, 2147483648 is out of range. In
// "99999999999x" the digits alone are too large, yet invalid syntax is expected, so an overflow
// must not end the scan early.
TEST(NumberTest, ParseInt32) {
  struct Case {
    const char* in;
    std::optional<int32_t> want;
    // Stays null where a value is expected, since that branch does not read it.
    const char* error;
  } cases[] = {
      {"0", 0, nullptr},
      {"5", 5, nullptr},
      {"+7", 7, nullptr},
      {"-3", -3, nullptr},
      {"007", 7, nullptr},
      {"2147483647", 2147483647, nullptr},
      {"-2147483648", -2147483648, nullptr},
      {"2147483648", std::nullopt, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"-2147483649", std::nullopt, R"(strconv.ParseInt: parsing "-2147483649": value out of range)"},
      {"99999999999999999999999", std::nullopt,
       R"(strconv.ParseInt: parsing "99999999999999999999999": value out of range)"},
      {"abc", std::nullopt, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"1.0", std::nullopt, R"(strconv.ParseInt: parsing "1.0": invalid syntax)"},
      {" 1", std::nullopt, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"-", std::nullopt, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"1_000", std::nullopt, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"99999999999x", std::nullopt, R"(strconv.ParseInt: parsing "99999999999x": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto got = text::ParseInt32(c.in);
    if (c.want) {
      // ASSERT, because *got below needs a value.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// A hexadecimal number needs its p exponent: 0x1p-2 is 1 * 2^-2 = 0.25, while 0x1 is refused. The
// nan(1) row needs the raw-string delimiter x because its text contains a parenthesis followed by
// a quote.
TEST(NumberTest, ParseFloat64) {
  struct Case {
    const char* in;
    std::optional<double> want;
    const char* error;
  } cases[] = {
      {"2.5", 2.5, nullptr},
      {"0", 0, nullptr},
      {"+1", 1, nullptr},
      {"-1.25", -1.25, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5, nullptr},
      {"1e3", 1000, nullptr},
      {"1E-3", 0.001, nullptr},
      {"0x1p-2", 0.25, nullptr},
      {"1e-400", 0, nullptr},  // underflow is zero, not an error
      {"Inf", INFINITY, nullptr},
      {"-infinity", -INFINITY, nullptr},
      {"1e400", std::nullopt, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"abc", std::nullopt, R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {".", std::nullopt, R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1e", std::nullopt, R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1.5s", std::nullopt, R"(strconv.ParseFloat: parsing "1.5s": invalid syntax)"},
      {"0x1", std::nullopt, R"(strconv.ParseFloat: parsing "0x1": invalid syntax)"},
      {"--1", std::nullopt, R"(strconv.ParseFloat: parsing "--1": invalid syntax)"},
      {"nan(1)", std::nullopt, R"x(strconv.ParseFloat: parsing "nan(1)": invalid syntax)x"},
  };
  for (const Case& c : cases) {
    auto got = text::ParseFloat64(c.in);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
      // Exact comparison is intended: 1E-3 must give the same double as the literal 0.001, and
      // infinities compare equal to themselves.
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // NaN is unequal to itself, so it cannot be a row of the table.
  auto nan = text::ParseFloat64("NaN");
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(std::isnan(*nan));
}

}  // namespace
