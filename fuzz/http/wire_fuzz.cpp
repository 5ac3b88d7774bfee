// Feeds arbitrary bytes to the HTTP/1.1 answer reader, in pieces whose
// sizes come from the input's first byte, then ends the stream; every body
// piece goes through the gzip decoder when the answer says gzip. Checks: no
// crash or undefined behaviour, the reader always takes all it is given or
// stops at an answer's end, and the decoder never gives more than its
// limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/gzip.h"
#include "http/h1_wire.h"
#include "text/ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const bool head_request = (data[0] & 0x80) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr size_t kLimit = 1 << 16;

  http::h1::ResponseReader reader(head_request);
  http::GzipDecoder gzip(kLimit);
  bool gzipped = false;
  std::string body;
  bool ended = false, failed = false;
  auto take = [&](base::Result<http::h1::ResponseReader::Event> ev) {
    if (!ev.ok()) {
      failed = true;
      return false;
    }
    switch (ev->kind) {
      case http::h1::ResponseReader::Event::kNeedMore:
        return false;
      case http::h1::ResponseReader::Event::kHead:
        gzipped = text::EqualsIgnoreAsciiCase(reader.head().headers.Get("Content-Encoding"), "gzip");
        return true;
      case http::h1::ResponseReader::Event::kBody:
        if (gzipped) {
          if (!gzip.Append(ev->body, body).ok()) failed = true;
          if (body.size() > kLimit) std::abort();
        }
        return !failed;
      case http::h1::ResponseReader::Event::kEnd:
        ended = true;
        return false;
    }
    return false;
  };
  while (!in.empty() && !ended && !failed) {
    std::string_view piece = in.substr(0, step);
    in.remove_prefix(piece.size());
    while (take(reader.Next(piece))) {
    }
    // Unless the answer ended or failed, the reader took everything.
    if (!ended && !failed && !piece.empty()) std::abort();
  }
  if (!ended && !failed) take(reader.End());
  if (ended && gzipped) (void)gzip.Finish();
  return 0;
}
