#include "text/ascii.h"

#include <gtest/gtest.h>

#include "text/base64.h"

namespace {

TEST(AsciiTest, CaseFoldingTouchesOnlyAToZ) {
  EXPECT_TRUE(text::EqualsIgnoreAsciiCase("Sec-WebSocket-Accept", "sec-websocket-accept"));
  EXPECT_FALSE(text::EqualsIgnoreAsciiCase("upgrade", "upgrades"));
  EXPECT_FALSE(text::EqualsIgnoreAsciiCase("[", "{"));             // 0x5B is not a letter
  EXPECT_FALSE(text::EqualsIgnoreAsciiCase("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
  EXPECT_EQ(text::ToAsciiLower("HTTP://Ex\xc3\x89.COM"), "http://ex\xc3\x89.com");
}

TEST(AsciiTest, TrimsTheirOwnWhiteSpace) {
  EXPECT_EQ(text::TrimBlanks(" \tvalue \t"), "value");
  EXPECT_EQ(text::TrimBlanks("\r\nvalue\r\n"), "\r\nvalue\r\n");  // line ends are not blanks
  EXPECT_EQ(text::TrimAsciiSpace("\r\n\v\f value \t\r\n"), "value");
  EXPECT_EQ(text::TrimAsciiSpace(" \t "), "");
  EXPECT_EQ(text::TrimAsciiSpace("a b"), "a b");
}

TEST(Base64Test, RfcVectors) {
  // RFC 4648, section 10, and the key of RFC 6455's example handshake.
  struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"the sample nonce", "dGhlIHNhbXBsZSBub25jZQ=="},
      {std::string_view("\xff\xfe\x00", 3), "//4A"},  // high bits and a NUL byte
  };
  for (const auto& c : cases) EXPECT_EQ(text::Base64Encode(c.in), c.out) << c.in;
}

}  // namespace
