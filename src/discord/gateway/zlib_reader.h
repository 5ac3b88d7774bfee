// Reads one complete zlib stream (RFC 1950) held in memory, inflating as it
// goes, so that a decoder can stop as soon as it has what it needs.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace discord::gateway {

class ZlibReader {
 public:
  // Checks the stream's two-byte header. Errors: "unexpected EOF" (fewer
  // than two bytes), "zlib: invalid header", "zlib: invalid dictionary" (a
  // preset dictionary is asked for; none is known).
  static base::Result<std::unique_ptr<ZlibReader>> Open(std::string_view data);
  ~ZlibReader();
  ZlibReader(const ZlibReader&) = delete;
  ZlibReader& operator=(const ZlibReader&) = delete;

  // Up to n inflated bytes; 0 at the end of the stream. Errors:
  // "unexpected EOF" (the stream stops early), "zlib: invalid checksum",
  // "flate: corrupt input: <zlib's reason>". Once failed, it stays failed.
  base::Result<size_t> Read(char* buf, size_t n);

  // Releases the inflater; reports the error that reading met, if any.
  base::Status Close();

 private:
  explicit ZlibReader(std::string_view data);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace discord::gateway
