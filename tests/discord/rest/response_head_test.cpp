// The head of an answer as curl passes it over, line by line.
#include "discord/rest/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "row_name.h"

namespace {

using discord::rest::HeadReader;

// One row: the lines fed in, each with its own line ending, and the head expected from them. When
// done is false the columns after it are not compared.
struct Case {
  const char* what;
  std::vector<std::string> lines;
  bool done;
  int status;
  std::string status_text;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Case;
// failures then show the row's description instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class HeadReaderTest : public testing::TestWithParam<Case> {};

TEST_P(HeadReaderTest, ReadsTheFinalHead) {
  const Case& c = GetParam();
  HeadReader reader;
  int completed = 0;
  // Feed must return true exactly once, on the blank line that ends the final head. The blank line
  // after a 100 Continue does not count, nor does the one after trailers.
  for (const std::string& line : c.lines) completed += reader.Feed(line) ? 1 : 0;
  EXPECT_EQ(reader.done(), c.done);
  EXPECT_EQ(completed, c.done ? 1 : 0);
  if (!c.done) return;
  EXPECT_EQ(reader.head().status, c.status);
  EXPECT_EQ(reader.head().status_text, c.status_text);
  EXPECT_EQ(reader.head().version, c.version);
  // Copied into pairs so that one comparison covers order, number, spelling and values;
  // retry-after, for example, must keep its lower case.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : reader.head().headers.fields()) got.emplace_back(h.name, h.value);
  EXPECT_EQ(got, c.headers);
}

// Values lose the blanks around them, so "  4 " becomes "4", and folded lines are joined by a
// single space whether they begin with a space or a tab. The status text is the code plus a
// phrase, with the server's own used only where no standard one exists, as for 599.
const Case kCases[] = {
    {"HTTP/1.1 with its fields",
     {"HTTP/1.1 200 OK\r\n", "Content-Type: application/json\r\n", "X-RateLimit-Remaining:  4 \r\n", "\r\n"},
     true, 200, "200 OK", "HTTP/1.1", {{"Content-Type", "application/json"}, {"X-RateLimit-Remaining", "4"}}},
    {"an interim 100 Continue, then the answer",
     {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 201 Created\r\n", "Date: x\r\n", "\r\n"},
     true, 201, "201 Created", "HTTP/1.1", {{"Date", "x"}}},
    {"HTTP/2 without a reason phrase gets the standard one",
     {"HTTP/2 429 \r\n", "retry-after: 1\r\n", "\r\n"},
     true, 429, "429 Too Many Requests", "HTTP/2", {{"retry-after", "1"}}},
    {"the standard phrase wins over the server's",
     {"HTTP/1.1 404 Nope\r\n", "\r\n"}, true, 404, "404 Not Found", "HTTP/1.1", {}},
    {"a code without a standard phrase keeps the server's",
     {"HTTP/1.1 599 Odd Thing\r\n", "\r\n"}, true, 599, "599 Odd Thing", "HTTP/1.1", {}},
    {"an obsolete folded line continues its field",
     {"HTTP/1.1 200 OK\r\n", "X-Long: one\r\n", " two\r\n", "\tthree\r\n", "Y: z\r\n", "\r\n"},
     true, 200, "200 OK", "HTTP/1.1", {{"X-Long", "one two three"}, {"Y", "z"}}},
    {"a status that is not digits is no head",
     {"HTTP/1.1 2x0 OK\r\n", "A: b\r\n", "\r\n"}, false, 0, "", "", {}},
    {"a line without a colon is skipped",
     {"HTTP/1.1 200 OK\r\n", "garbage\r\n", "A: b\r\n", "\r\n"}, true, 200, "200 OK", "HTTP/1.1", {{"A", "b"}}},
    {"trailers after the head are ignored",
     {"HTTP/2 200\r\n", "\r\n", "x-trailer: 1\r\n", "\r\n"}, true, 200, "200 OK", "HTTP/2", {}},
    {"no blank line yet: not done", {"HTTP/1.1 200 OK\r\n", "A: b\r\n"}, false, 0, "", "", {}},
};
// The last argument names each instance; gtest requires these names to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Table, HeadReaderTest, testing::ValuesIn(kCases), testsupport::RowName());

}  // namespace
