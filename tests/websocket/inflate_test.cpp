/*
 * Checks that InflateMessage treats its limit as inclusive and tells an oversized message apart
 * from corrupt input, both by error text and by error code.
 */
#include "websocket/inflate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "websocket_server.h"

namespace websocket {
namespace {

using wstest::RawDeflate;

TEST(InflateMessage, HoldsTheOutputToTheLimit) {
  const size_t kLimit = 100 * 1024;  // more than one step of the inflater's output
  const std::string text = [] {
    std::string t(100 * 1024, 'z');
    // Varied letters break up the run of z: index 0 becomes 'a', index 7 'h', index 14 'b'.
    for (size_t i = 0; i < t.size(); i += 7) t[i] = static_cast<char>('a' + i % 13);
    return t;
  }();
  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::string> want;  // none: fails with error
    const char* error;
  } cases[] = {
      {"exactly the limit", RawDeflate(text), text, nullptr},
      {"one byte over", RawDeflate(text + "!"), std::nullopt, "message too big"},
      {"a bomb: 10 KiB that inflates to 10 MiB", RawDeflate(std::string(10 << 20, '\0')), std::nullopt,
       "message too big"},
      {"an empty message", RawDeflate(""), "", nullptr},
      {"not DEFLATE data", "not deflate data \xff\xff", std::nullopt, "invalid compressed data"},
  };
  for (const Case& c : cases) {
    auto got = InflateMessage(c.payload, kLimit);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      // The kTooBig code must be set exactly when the text says so; corrupt data has to fail
      // without it. c.error is non-null here because each case without a wanted output names one.
      EXPECT_EQ(got.error().Is(base::ErrorCode::kTooBig), std::string(c.error) == "message too big") << c.name;
    }
  }
}

}  // namespace
}  // namespace websocket
