/*
 * Checks how JSON text is decoded into C++ records, and the exact error text when it does not fit.
 * Two sample records, one nested in the other, are described to the decoder by Record
 * specializations that pair JSON names with member pointers; the tests pass text and a record to
 * json::Unmarshal, then compare the members and the returned status. They cover member kinds,
 * string repair, name matching, mismatches, null, nesting depth and malformed input. The
 * specializations stand ahead of the tests because a template must be specialized before its first
 * use.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base_printers.h"
#include "escaped.h"

namespace testrec {

struct Inner {
  std::string id;
  int64_t n = 0;
};

struct Outer {
  std::string name;
  bool flag = false;
  int32_t small = 0;
  uint64_t big = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  json::RawValue raw;
};

}  // namespace testrec

template <>
struct json::Record<testrec::Inner> {
  // Both names surface in error texts: kName alone before a member path, as in "Inner.inner.id",
  // and package plus name for the type itself, as in "testrec.Inner".
  static constexpr std::string_view kName = "Inner", kPackage = "testrec";
  static constexpr json::Member kMembers[] = {
      json::Field<&testrec::Inner::id>("id"),
      json::Field<&testrec::Inner::n>("n"),
  };
};

template <>
struct json::Record<testrec::Outer> {
  static constexpr std::string_view kName = "Outer", kPackage = "testrec";
  static constexpr json::Member kMembers[] = {
      json::Field<&testrec::Outer::name>("name"),   json::Field<&testrec::Outer::flag>("flag"),
      json::Field<&testrec::Outer::small>("small"), json::Field<&testrec::Outer::big>("big"),
      json::Field<&testrec::Outer::ratio>("ratio"), json::Field<&testrec::Outer::tags>("tags"),
      json::Field<&testrec::Outer::inner>("inner"), json::Field<&testrec::Outer::list>("list"),
      json::Field<&testrec::Outer::raw>("raw"),
  };
};

namespace {

using testrec::Outer;

TEST(DecodeTest, FillsEveryKindOfMember) {
  Outer o;
  base::Status err = json::Unmarshal(
      R"({"name":"a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00","flag":true,"small":-7,"big":18446744073709551615,)"
      R"("ratio":0.25,"tags":["x","y"],"inner":{"id":"1","n":-9223372036854775808},)"
      R"("list":[{"id":"2"},{"id":"3","n":4}],"raw":{"k": [1, 2]},"unknown":{"deep":[[[]]]}})",
      o);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(o.name, "a\"b\\c/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(o.flag);
  EXPECT_EQ(o.small, -7);
  EXPECT_EQ(o.big, 18446744073709551615ULL);
  // Exact comparison is sound here because 0.25 is a power of two and has an exact double.
  EXPECT_EQ(o.ratio, 0.25);
  EXPECT_EQ(o.tags, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(o.inner);
  EXPECT_EQ(o.inner->n, INT64_MIN);
  ASSERT_EQ(o.list.size(), 2u);
  EXPECT_EQ(o.list[1].id, "3");
  EXPECT_EQ(o.list[1].n, 4);
  // The raw member keeps the source bytes, including the space after the colon; a re-encoded value
  // could lose it.
  EXPECT_EQ(o.raw.bytes, R"({"k": [1, 2]})");
}

TEST(DecodeTest, StringsRepairInvalidUtf8AndLoneSurrogates) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {"\"a\xffz\"", "a\xEF\xBF\xBDz"},                          // stray byte
      {"\"\xC3\"", "\xEF\xBF\xBD"},                              // cut sequence
      {"\"\xE0\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong, byte by byte
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {R"("\ud800")", "\xEF\xBF\xBD"},                           // lone high surrogate
      {R"("\udc00x")", "\xEF\xBF\xBDx"},                         // lone low surrogate
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},                 // high then non-surrogate
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},                 // joined pair
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    std::string s;
    base::Status err = json::Unmarshal(c.json, s);
    ASSERT_EQ(err, base::OkStatus()) << testsupport::Escaped(c.json);
    EXPECT_EQ(s, c.want) << testsupport::Escaped(c.json);
  }
}

TEST(DecodeTest, MemberNamesMatchExactlyThenByCaseFolding) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"NAME":"a"})", "a"},
      {R"({"nAmE":"a"})", "a"},
      {R"({"na\u006de":"a"})", "a"},             // escapes decoded before matching
      {"{\"nam\xC3\xA9\":\"a\"}", ""},           // e-acute is no e
      {R"({"n_ame":"a"})", ""},
      {R"({"name":"a","NAME":"b"})", "b"},       // the last one wins
      {R"({"NAME":"b","name":"a"})", "a"},
      {R"({"name":"a","name":null})", "a"},      // null leaves it
  };
  for (const Case& c : cases) {
    // A fresh record for each case, so an empty name means that no key matched and not that an
    // earlier value was left over.
    Outer o;
    ASSERT_EQ(json::Unmarshal(c.json, o), base::OkStatus()) << testsupport::Escaped(c.json);
    EXPECT_EQ(o.name, c.want) << testsupport::Escaped(c.json);
  }
  // Kelvin sign and long s fold onto k and s.
  EXPECT_TRUE(json::FoldEqual("to\xE2\x84\xAA" "en", "token"));
  // No split literal is needed here, since m is not a hex digit; in the line above, the e of "en"
  // would be read as part of the \xAA escape.
  EXPECT_TRUE(json::FoldEqual("\xC5\xBFmall", "small"));
  // A prefix is no match, whichever side is the shorter.
  EXPECT_FALSE(json::FoldEqual("tok", "token"));
  EXPECT_FALSE(json::FoldEqual("tokens", "token"));
}

TEST(DecodeTest, TypeMismatchesNameTheMemberAndKeepGoing) {
  // The struct named is the innermost one, but the path runs from the top: a bad id inside inner
  // reads "Inner.inner.id". A number's digits are quoted only when the target is numeric too, so
  // name reports "number" and small "number 1.5". Integer members refuse exponent notation even
  // for a whole value such as 1e3, and 2147483648 is one past the int32_t maximum.
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into struct field Outer.name of type string"},
      {R"({"flag":"yes"})", "json: cannot unmarshal string into struct field Outer.flag of type bool"},
      {R"({"small":1.5})", "json: cannot unmarshal number 1.5 into struct field Outer.small of type int32"},
      {R"({"small":2147483648})",
       "json: cannot unmarshal number 2147483648 into struct field Outer.small of type int32"},
      {R"({"big":-1})", "json: cannot unmarshal number -1 into struct field Outer.big of type uint64"},
      {R"({"big":1e3})", "json: cannot unmarshal number 1e3 into struct field Outer.big of type uint64"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into struct field Outer.ratio of type float64"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into struct field Outer.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into struct field Outer.tags of type string"},
      {R"({"inner":[]})", "json: cannot unmarshal array into struct field Outer.inner of type testrec.Inner"},
      {R"({"inner":{"id":{}}})", "json: cannot unmarshal object into struct field Inner.inner.id of type string"},
      {R"({"list":[{"n":"1"}]})", "json: cannot unmarshal string into struct field Inner.list.n of type int64"},
      // The first mismatch counts; later members are still applied.
      {R"({"name":1,"flag":"x","small":3})", "json: cannot unmarshal number into struct field Outer.name of type string"},
      {R"("text")", "json: cannot unmarshal string into value of type testrec.Outer"},
      {"[]", "json: cannot unmarshal array into value of type testrec.Outer"},
  };
  for (const Case& c : cases) {
    Outer o;
    base::Status err = json::Unmarshal(c.json, o);
    ASSERT_FALSE(err.ok()) << testsupport::Escaped(c.json);
    EXPECT_EQ(err.text(), c.error) << testsupport::Escaped(c.json);
  }
  // The table compares only error texts; this repeats one of its inputs to see that small is still
  // stored after two mismatches.
  Outer o;
  ASSERT_FALSE(json::Unmarshal(R"({"name":1,"flag":"x","small":3})", o).ok());
  EXPECT_EQ(o.small, 3);
}

TEST(DecodeTest, NullEmptiesListsAndOptionalsButLeavesScalars) {
  // The members start with values other than their defaults, so that "left alone" and "emptied"
  // can be told apart.
  Outer o;
  o.name = "keep";
  o.small = 4;
  o.tags = {"x"};
  o.inner = testrec::Inner{"1", 2};
  ASSERT_EQ(json::Unmarshal(R"({"name":null,"small":null,"tags":null,"inner":null,"raw":null})", o), base::OkStatus());
  EXPECT_EQ(o.name, "keep");
  EXPECT_EQ(o.small, 4);
  EXPECT_TRUE(o.tags.empty());
  EXPECT_FALSE(o.inner);
  // A raw member takes null as a value like any other and stores its four letters.
  EXPECT_EQ(o.raw.bytes, "null");
}

TEST(DecodeTest, DeepIgnoredMembersAreSkippedWithoutRecursion) {
  std::string deep = "{\"skip\":" + std::string(10000, '[') + std::string(10000, ']') + ",\"name\":\"x\"}";
  // 10001 levels in all would be too deep; this is 10000 + the outer object.
  base::Status err = json::Validate(deep);
  ASSERT_FALSE(err.ok());
  // 9999 arrays plus the outer object make 10000 levels, the deepest nesting accepted; one more
  // array is the failing case above.
  std::string ok = "{\"skip\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"name\":\"x\"}";
  Outer o;
  ASSERT_EQ(json::Unmarshal(ok, o), base::OkStatus());
  // name comes after the skipped value, so this also shows that decoding resumes at the right
  // place.
  EXPECT_EQ(o.name, "x");
}

TEST(DecodeTest, UnmarshalChecksTheWholeBufferFirst) {
  Outer o;
  // The first object is valid by itself, so decoding as it is read would have set name before the
  // second one was met.
  base::Status err = json::Unmarshal(R"({"name":"x"} {"name":"y"})", o);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "invalid character '{' after top-level value");
  EXPECT_EQ(o.name, "");  // nothing applied
  err = json::Unmarshal("", o);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "unexpected end of JSON input");
}

}  // namespace
