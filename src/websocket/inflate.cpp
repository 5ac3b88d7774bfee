#include "websocket/inflate.h"

#include <zlib.h>

#include <climits>

namespace websocket {

base::Result<std::string> InflateMessage(std::string_view payload) {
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
  while (z.avail_in > 0 && rc != Z_STREAM_END) {
    size_t have = out.size();
    out.resize(have + 64 * 1024);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = 64 * 1024;
    rc = inflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_out > 0 && z.avail_in == 0)) {
      inflateEnd(&z);
      return bad;
    }
  }
  inflateEnd(&z);
  return out;
}

}  // namespace websocket
