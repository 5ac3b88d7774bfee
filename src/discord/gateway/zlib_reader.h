// Reads complete zlib streams (RFC 1950) held in memory, inflating as it
// goes, so that a decoder can stop as soon as it has what it needs. One
// reader serves any number of streams one after the other: each starts from
// a fresh state (nothing carries over from the stream before), but the
// inflater's memory is kept, so a long-lived reader allocates it once.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace discord::gateway {

class ZlibReader {
 public:
  ZlibReader();
  ~ZlibReader();
  ZlibReader(const ZlibReader&) = delete;
  ZlibReader& operator=(const ZlibReader&) = delete;

  // Starts reading data, which must stay alive until Close, as a new
  // stream. Checks the stream's two-byte header. Errors: "unexpected EOF"
  // (fewer than two bytes), "zlib: invalid header", "zlib: invalid
  // dictionary" (a preset dictionary is asked for; none is known).
  base::Status Open(std::string_view data);

  // Up to n inflated bytes; 0 at the end of the stream. Errors:
  // "unexpected EOF" (the stream stops early), "zlib: invalid checksum",
  // "flate: corrupt input: <zlib's reason>". Once failed, it stays failed
  // until the next Open.
  base::Result<size_t> Read(char* buf, size_t n);

  // Ends the stream; reports the error that reading met, if any.
  base::Status Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace discord::gateway
