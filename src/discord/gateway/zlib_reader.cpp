/*
 * Inflates zlib data from memory piece by piece, through one z_stream that is reused for stream
 * after stream. Open checks the header and points the z_stream at the caller's bytes without
 * copying them; Read then inflates into the caller's buffer, and Close lets go of the input. The
 * end mark and the first read error stay in State between calls until the next Open clears them.
 */
#include "discord/gateway/zlib_reader.h"

#include <zlib.h>

#include <climits>
#include <optional>
#include <string>

namespace discord::gateway {

struct ZlibReader::State {
  // Zeroed because inflateInit2 reads the allocator fields, where null selects zlib's own
  // defaults.
  z_stream z{};
  bool initialised = false;  // inflateInit done: z holds memory to release
  bool ended = false;
  std::optional<base::Error> error;
};

ZlibReader::ZlibReader() : state_(std::make_unique<State>()) {}

ZlibReader::~ZlibReader() {
  if (state_->initialised) inflateEnd(&state_->z);
}

base::Status ZlibReader::Open(std::string_view data) {
  State& s = *state_;
  s.ended = false;
  s.error.reset();
  if (data.size() < 2) return base::Error("unexpected EOF");
  auto b0 = static_cast<unsigned char>(data[0]), b1 = static_cast<unsigned char>(data[1]);
  // The low four bits must name deflate (8), the high four a window of at most 32 KB, and both
  // bytes as one big-endian number must divide by 31. For example, 0x78 0x9C is 30876, or 31 *
  // 996.
  bool deflate = (b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && ((b0 << 8) | b1) % 31 == 0;
  if (!deflate) return base::Error("zlib: invalid header");
  if (b1 & 0x20) return base::Error("zlib: invalid dictionary");
  // avail_in is a uInt, so a larger size would be cut short by the cast below.
  if (data.size() > UINT_MAX) return base::Error("zlib: message too large");
  // A fresh stream: inflateReset forgets all state of the last one but
  // keeps the memory inflateInit took.
  if (!s.initialised) {
    // 15 is the largest window, enough for each size the header check lets through.
    s.initialised = inflateInit2(&s.z, 15) == Z_OK;
    if (!s.initialised) return base::Error("zlib: cannot start inflater");
  } else if (inflateReset(&s.z) != Z_OK) {
    return base::Error("zlib: cannot start inflater");
  }
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.z.avail_in = static_cast<uInt>(data.size());
  return base::OkStatus();
}

base::Result<size_t> ZlibReader::Read(char* buf, size_t n) {
  State& s = *state_;
  if (s.error) return *s.error;
  if (s.ended || n == 0) return size_t{0};
  s.z.next_out = reinterpret_cast<Bytef*>(buf);
  // A larger request is clamped, so a read may return fewer than n bytes before the end.
  s.z.avail_out = static_cast<uInt>(n > UINT_MAX ? UINT_MAX : n);
  int rc = inflate(&s.z, Z_NO_FLUSH);
  size_t got = static_cast<size_t>(reinterpret_cast<char*>(s.z.next_out) - buf);
  switch (rc) {
    case Z_STREAM_END:
      // The last bytes can arrive together with the end: they are returned now, and the next Read
      // gives 0.
      s.ended = true;
      return got;
    case Z_OK:
      return got;
    case Z_BUF_ERROR:
      // No progress was possible: the input has run out before the end.
      if (got > 0) return got;
      s.error = base::Error("unexpected EOF");
      return *s.error;
    case Z_DATA_ERROR:
      // zlib reports a checksum mismatch with the same code as corrupt data, so only its message
      // text tells them apart.
      if (s.z.msg != nullptr && std::string(s.z.msg) == "incorrect data check") {
        s.error = base::Error("zlib: invalid checksum");
      } else {
        s.error = base::Error(std::string("flate: corrupt input: ") + (s.z.msg ? s.z.msg : "bad data"));
      }
      return *s.error;
    case Z_NEED_DICT:
      s.error = base::Error("zlib: invalid dictionary");
      return *s.error;
    default:
      s.error = base::Error(std::string("zlib: ") + (s.z.msg ? s.z.msg : "inflate failed"));
      return *s.error;
  }
}

base::Status ZlibReader::Close() {
  State& s = *state_;
  // Nothing of the stream is kept: the input is someone else's memory.
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  if (s.error) return *s.error;
  return base::OkStatus();
}

}  // namespace discord::gateway
