// HTTP/1.1 on the wire: the request's bytes, and answers taken apart from
// bytes that arrive whole or one at a time.
#include "http/h1_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "row_name.h"

namespace http::h1 {
namespace {

TEST(RequestBytes, PostWithBodyAndGetWithout) {
  EXPECT_EQ(RequestBytes("POST", "/api/v9/channels/1/messages", "discord.com",
                         {{"Authorization", "Bot x"}, {"Content-Type", "application/json"}}, std::string_view("{}")),
            "POST /api/v9/channels/1/messages HTTP/1.1\r\nHost: discord.com\r\nAuthorization: Bot x\r\n"
            "Content-Type: application/json\r\nContent-Length: 2\r\nAccept-Encoding: gzip\r\n\r\n{}");
  EXPECT_EQ(RequestBytes("GET", "/api/v9/gateway", "127.0.0.1:8443", {}, std::nullopt),
            "GET /api/v9/gateway HTTP/1.1\r\nHost: 127.0.0.1:8443\r\nAccept-Encoding: gzip\r\n\r\n");
  // A POST without a body still says how long it is.
  EXPECT_EQ(RequestBytes("POST", "/x", "h", {}, std::nullopt),
            "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: gzip\r\n\r\n");
}

// What a reader made of an input: the head's status text and fields, the
// body, whether the connection may stay, or the failure.
struct Read {
  std::string status_text;
  std::vector<Header> fields;
  std::string body;
  bool keep_alive = false;
  std::string error;  // non-empty: the reading failed with this
};

// Feeds `in` in pieces of `step` bytes (all at once when 0), then ends the
// stream when `then_end`.
Read ReadAll(const std::string& in, size_t step, bool then_end, bool head_request = false) {
  ResponseReader r(head_request);
  Read out;
  bool ended = false;
  auto take = [&](base::Result<ResponseReader::Event> ev) {
    if (!ev.ok()) {
      out.error = ev.error().text();
      return false;
    }
    if (ev->kind == ResponseReader::Event::kHead) {
      out.status_text = r.head().status_text;
      out.fields = r.head().headers.fields();
    }
    if (ev->kind == ResponseReader::Event::kBody) out.body.append(ev->body);
    if (ev->kind == ResponseReader::Event::kEnd) ended = true;
    return ev->kind != ResponseReader::Event::kNeedMore && !ended;
  };
  for (size_t at = 0; at < in.size() && out.error.empty() && !ended;) {
    const size_t n = step == 0 ? in.size() : std::min(step, in.size() - at);
    std::string_view piece(in.data() + at, n);
    at += n;
    while (take(r.Next(piece))) {
    }
    // Bytes after the end of an answer stay with the caller.
    if (ended) break;
    EXPECT_TRUE(piece.empty() || !out.error.empty());
  }
  if (!ended && out.error.empty()) {
    if (then_end) {
      take(r.End());
    } else {
      out.error = "(not ended)";
    }
  }
  out.keep_alive = ended && r.keep_alive();
  return out;
}

struct Row {
  const char* what;
  std::string in;
  Read want;
  bool then_end = false;
};

const Row kRows[] = {
    {"content-length body",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-RateLimit-Remaining: 4\r\n\r\nhello",
     {"200 OK", {{"Content-Length", "5"}, {"X-RateLimit-Remaining", "4"}}, "hello", true, ""}},
    {"the standard phrase, whatever the server wrote",
     "HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n", {"404 Not Found", {{"Content-Length", "0"}}, "", true, ""}},
    {"no standard phrase: the server's", "HTTP/1.1 599 Custom\r\nContent-Length: 0\r\n\r\n",
     {"599 Custom", {{"Content-Length", "0"}}, "", true, ""}},
    {"chunked, with an extension and a trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n 012345678\r\n0\r\nT: 1\r\n\r\n",
     {"200 OK", {{"Transfer-Encoding", "chunked"}}, "hello 012345678", true, ""}},
    {"interim answers are skipped",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
     {"204 No Content", {}, "", true, ""}},
    {"connection close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx",
     {"200 OK", {{"Connection", "keep-alive, Close"}, {"Content-Length", "1"}}, "x", false, ""}},
    {"HTTP/1.0 closes", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
     {"200 OK", {{"Content-Length", "1"}}, "x", false, ""}},
    {"body until the connection ends", "HTTP/1.1 200 OK\r\n\r\nall of it", {"200 OK", {}, "all of it", false, ""}, true},
    {"folded field, bare line feeds", "HTTP/1.1 200 OK\nA: one\n  two\nContent-Length: 0\n\n",
     {"200 OK", {{"A", "one two"}, {"Content-Length", "0"}}, "", true, ""}},
    {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\nContent-Length: 2\r\n\r\nab",
     {"200 OK", {{"Content-Length", "2, 2"}, {"Content-Length", "2"}}, "ab", true, ""}},
    // Failures.
    {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", {"", {}, "", false, "malformed HTTP response \"SSH-2.0-OpenSSH\""}},
    {"status not three digits", "HTTP/1.1 20 OK\r\n\r\n", {"", {}, "", false, "malformed HTTP response \"HTTP/1.1 20 OK\""}},
    {"a field without a colon", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n",
     {"", {}, "", false, "malformed HTTP response header \"no colon\""}},
    {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nab",
     {"", {}, "", false, "http: invalid Content-Length \"3\""}},
    {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
     {"", {}, "", false, "http: invalid Content-Length \"-1\""}},
    {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     {"", {}, "", false, "http: malformed chunk"}},
    {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXY\r\n",
     {"", {}, "", false, "http: malformed chunk"}},
    {"unexpected 101", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
     {"", {}, "", false, "malformed HTTP response: unexpected 101 Switching Protocols"}},
    {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", {"", {}, "", false, "unexpected EOF"}, true},
    {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", {"", {}, "", false, "unexpected EOF"}, true},
    {"nothing at all", "", {"", {}, "", false, "EOF"}, true},
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

class ResponseReaderTest : public testing::TestWithParam<Row> {};

TEST_P(ResponseReaderTest, WholeAndByteByByte) {
  const Row& row = GetParam();
  for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
    Read got = ReadAll(row.in, step, row.then_end);
    SCOPED_TRACE("pieces of " + std::to_string(step));
    EXPECT_EQ(got.error, row.want.error);
    if (!row.want.error.empty()) continue;
    EXPECT_EQ(got.status_text, row.want.status_text);
    ASSERT_EQ(got.fields.size(), row.want.fields.size());
    for (size_t i = 0; i < got.fields.size(); ++i) {
      EXPECT_EQ(got.fields[i].name, row.want.fields[i].name);
      EXPECT_EQ(got.fields[i].value, row.want.fields[i].value);
    }
    EXPECT_EQ(got.body, row.want.body);
    EXPECT_EQ(got.keep_alive, row.want.keep_alive);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ResponseReaderTest, testing::ValuesIn(kRows), testsupport::RowName());

TEST(ResponseReader, AnswerToHeadHasNoBody) {
  Read got = ReadAll("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", 0, false, /*head_request=*/true);
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.body, "");
  EXPECT_TRUE(got.keep_alive);
}

TEST(ResponseReader, BytesAfterTheAnswerAreLeftToTheCaller) {
  ResponseReader r;
  std::string_view in = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabHTTP/1.1";
  ASSERT_EQ(r.Next(in)->kind, ResponseReader::Event::kHead);
  ASSERT_EQ(r.Next(in)->body, "ab");
  ASSERT_EQ(r.Next(in)->kind, ResponseReader::Event::kEnd);
  EXPECT_EQ(in, "HTTP/1.1");
}

TEST(ResponseReader, HeadsBeyondTheLimitFailWithoutHoldingThemWhole) {
  ResponseReader r;
  const std::string line = "X: " + std::string(1000, 'a') + "\r\n";
  std::string_view start = "HTTP/1.1 200 OK\r\n";
  ASSERT_EQ(r.Next(start)->kind, ResponseReader::Event::kNeedMore);
  base::Result<ResponseReader::Event> ev = ResponseReader::Event{};
  for (size_t sent = 0; ev.ok() && sent <= ResponseReader::kMaxHead + line.size(); sent += line.size()) {
    std::string_view piece = line;
    ev = r.Next(piece);
  }
  ASSERT_FALSE(ev.ok());
  EXPECT_EQ(ev.error().text(), "http: response head larger than 262144 bytes");
}

}  // namespace
}  // namespace http::h1
