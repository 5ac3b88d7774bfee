// ZlibReader::Open refuses a stream whose header is cut short or not one it reads.
#include "discord/gateway/zlib_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ZlibReaderTest, HeaderChecks) {
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {"", "unexpected EOF"},
      {"\x78", "unexpected EOF"},
      {std::string("\x78\x00", 2), "zlib: invalid header"},   // check bits wrong
      {"\x79\x9c", "zlib: invalid header"},   // not deflate
      {"\x78\xbb", "zlib: invalid dictionary"},
  };
  discord::gateway::ZlibReader reader;
  for (const Case& c : cases) {
    base::Status st = reader.Open(c.bytes);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.text(), c.error);
  }
}

}  // namespace
