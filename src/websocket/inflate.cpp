#include "websocket/inflate.h"

#include <zlib.h>

#include <climits>

namespace websocket {

base::Result<std::string> InflateMessage(std::string_view payload, size_t max_size) {
  constexpr size_t kStep = 64 * 1024;
  const base::Error bad("invalid compressed data");
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return bad;
  // The sender removed the final empty stored block's tail; put it back.
  std::string input(payload);
  input.append("\x00\x00\xff\xff", 4);
  if (input.size() > UINT_MAX) {
    inflateEnd(&z);
    return bad;
  }
  z.next_in = reinterpret_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(input.size());
  std::string out;
  int rc = Z_OK;
  // Until the input is used up and the last call had room to spare (so no
  // output is held back), or the stream has ended.
  do {
    // Room for one byte past the limit at most: its arrival is the verdict.
    size_t left = max_size - out.size();
    size_t room = left >= kStep ? kStep : left + 1;
    size_t have = out.size();
    out.resize(have + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_out > 0 && z.avail_in == 0)) {
      inflateEnd(&z);
      return bad;
    }
    if (out.size() > max_size) {
      inflateEnd(&z);
      return base::Error("message too big", base::ErrorCode::kTooBig);
    }
  } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  inflateEnd(&z);
  return out;
}

}  // namespace websocket
