// Feeds arbitrary server bytes to the frame reader, in pieces of varying
// size and sometimes through the direct payload path, until it finishes or
// the bytes run out. Any crash, hang, sanitizer report or broken invariant
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "websocket/frame.h"

using websocket::FrameEvent;
using websocket::FrameReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the reader's settings and how the bytes are cut.
  const uint8_t control = data[0];
  const bool compressed = (control & 0x80) != 0;
  const bool direct = (control & 0x40) != 0;
  const size_t step = 1 + (control & 0x3f) * 3;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  FrameReader reader(compressed);
  while (!rest.empty()) {
    if (direct && reader.PendingPayload() > 0) {
      size_t n = step < rest.size() ? step : rest.size();
      char* space = reader.PayloadSpace(n);
      size_t room = static_cast<size_t>(reader.PendingPayload() < n ? reader.PendingPayload() : n);
      for (size_t i = 0; i < room; ++i) space[i] = rest[i];
      reader.CommitPayload(room);
      rest.remove_prefix(room);
    }
    std::string_view piece = rest.substr(0, step);
    size_t used = 0;
    FrameEvent ev = reader.Feed(piece, &used);
    if (used > piece.size()) std::abort();
    if (ev.kind == FrameEvent::Kind::kNeedMore && used != piece.size()) std::abort();
    rest.remove_prefix(used);
    if (ev.kind == FrameEvent::Kind::kClose || ev.kind == FrameEvent::Kind::kProtocolError ||
        ev.kind == FrameEvent::Kind::kTooBig) {
      break;
    }
    if (ev.kind == FrameEvent::Kind::kPing && ev.data.size() > 125) std::abort();
  }
  return 0;
}
