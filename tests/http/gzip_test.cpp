// Unpacking gzip answers as they arrive, within their limit.
#include "http/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "https_server.h"  // resttest::Gzip

namespace http {
namespace {

// Unpacks `packed` fed in pieces of `step` bytes; the text of the first
// failure, Finish's included, or the output.
std::string Unpack(const std::string& packed, size_t step, size_t limit, bool* ok) {
  GzipDecoder d(limit);
  std::string out;
  for (size_t at = 0; at < packed.size(); at += step) {
    base::Status st = d.Append(std::string_view(packed).substr(at, step), out);
    if (!st.ok()) {
      *ok = false;
      return st.text();
    }
  }
  base::Status st = d.Finish();
  *ok = st.ok();
  return st.ok() ? out : st.text();
}

TEST(GzipDecoder, UnpacksWhateverThePieces) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "message " + std::to_string(i) + "\n";
  const std::string packed = resttest::Gzip(text);
  for (size_t step : {size_t{1}, size_t{13}, size_t{4096}, packed.size()}) {
    bool ok = false;
    EXPECT_EQ(Unpack(packed, step, text.size(), &ok), text) << "pieces of " << step;
    EXPECT_TRUE(ok);
  }
  // Two members one after the other are one body.
  bool ok = false;
  EXPECT_EQ(Unpack(resttest::Gzip("ab") + resttest::Gzip("cd"), 3, 100, &ok), "abcd");
  EXPECT_TRUE(ok);
}

TEST(GzipDecoder, Failures) {
  const std::string packed = resttest::Gzip(std::string(100000, 'z'));  // a few hundred bytes
  struct Case {
    const char* what;
    std::string in;
    size_t limit;
    std::string error;
  } cases[] = {
      {"not gzip", "definitely not gzip", 100, "gzip: incorrect header check"},
      {"cut short", packed.substr(0, packed.size() - 4), 100000, "unexpected EOF"},
      {"unpacks beyond the limit", packed, 99999, "http: response body larger than 99999 bytes"},
      {"garbage after a member", resttest::Gzip("ok") + "garbage", 100, "gzip: incorrect header check"},
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{1}, c.in.size()}) {
      bool ok = true;
      EXPECT_EQ(Unpack(c.in, step, c.limit, &ok), c.error) << c.what << ", pieces of " << step;
      EXPECT_FALSE(ok) << c.what;
    }
  }
}

}  // namespace
}  // namespace http
