// Bytes as a test failure message should show them: in double quotes,
// printable ASCII as it is, '"' and '\\' escaped, \n \r \t by name and every
// other byte (control characters, and each byte of a UTF-8 sequence or of
// invalid input) as \xNN. Unlike text::Quote, which shows valid UTF-8 as
// characters, this shows what the bytes are, which is what a table of
// encodings or wire frames is about.
//
//   EXPECT_TRUE(text::ValidUtf8(c.text)) << Escaped(c.text);  // "\xc3\xa9"
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

std::string Escaped(std::string_view bytes);

}  // namespace testsupport
