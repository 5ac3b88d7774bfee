#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>

namespace http {

struct GzipDecoder::Stream {
  z_stream z{};
  bool ready = false;  // inflateInit2 succeeded
};

GzipDecoder::GzipDecoder(size_t max_out) : z_(std::make_unique<Stream>()), max_out_(max_out) {
  // 16 + MAX_WBITS: a gzip header and trailer around the deflate data.
  z_->ready = inflateInit2(&z_->z, 16 + MAX_WBITS) == Z_OK;
  if (!z_->ready) failed_ = base::Error("gzip: cannot start the inflater");
}

GzipDecoder::~GzipDecoder() {
  if (z_->ready) inflateEnd(&z_->z);
}

base::Status GzipDecoder::Append(std::string_view in, std::string& out) {
  if (!failed_.ok()) return failed_;
  if (in.empty()) return base::OkStatus();
  z_stream& z = z_->z;
  auto fail = [&](std::string text) {
    failed_ = base::Error(std::move(text));
    return failed_;
  };
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  in_member_ = true;
  for (;;) {
    // Room for what may come, up to one byte past the limit (which tells
    // that the limit was passed).
    const size_t room = std::min<size_t>(std::max<size_t>(in.size() * 4, 16 * 1024), max_out_ + 1 - produced_);
    const size_t before = out.size();
    out.resize(before + room);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t made = room - z.avail_out;
    out.resize(before + made);
    produced_ += made;
    if (produced_ > max_out_) return fail("http: response body larger than " + std::to_string(max_out_) + " bytes");
    if (rc == Z_STREAM_END) {
      // A member ended; what follows it is another member.
      inflateReset(&z);
      in_member_ = z.avail_in > 0;
      if (z.avail_in == 0) return base::OkStatus();
      continue;
    }
    if (rc == Z_BUF_ERROR) return base::OkStatus();  // all input taken, nothing more to give yet
    if (rc != Z_OK) return fail(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "invalid compressed data"));
    // Output that did not fit waits inside zlib: another round takes it.
    if (z.avail_in == 0 && z.avail_out > 0) return base::OkStatus();
  }
}

base::Status GzipDecoder::Finish() const {
  if (!failed_.ok()) return failed_;
  if (in_member_) return base::Error("unexpected EOF");
  return base::OkStatus();
}

}  // namespace http
