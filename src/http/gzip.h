// Unpacking gzip-compressed answers (RFC 1952) as their bytes arrive, with
// a limit on what they unpack to, so that a small answer cannot fill the
// memory. Members that follow one another are unpacked one after another.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace http {

class GzipDecoder {
 public:
  // Unpacked output beyond max_out bytes fails the decoding.
  explicit GzipDecoder(size_t max_out);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Unpacks the next compressed bytes onto out. Fails with "gzip: <zlib's
  // reason>" for bytes that are not gzip, and with
  // "http: response body larger than <max_out> bytes" past the limit; after
  // a failure every call fails the same way.
  base::Status Append(std::string_view in, std::string& out);
  // The compressed bytes have ended: fails with "unexpected EOF" unless
  // they ended with a whole member.
  base::Status Finish() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> z_;
  size_t max_out_;
  size_t produced_ = 0;     // bytes unpacked so far
  bool in_member_ = false;  // a member has begun and has not ended
  base::Status failed_;
};

}  // namespace http
