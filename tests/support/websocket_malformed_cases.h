// Server bytes a client must refuse, shared by the frame reader's tests and
// the connection's wire tests: each breaks one rule and names its reason.
#pragma once

#include <string>
#include <vector>

#include "websocket_server.h"

namespace wstest {

// One row of the table. The name and reason point to string literals and need no freeing; bytes is
// a std::string because frames may hold zero bytes, as Close0 does with 88 02 00 00.
struct MalformedCase {
  const char* name;
  std::string bytes;   // what the server sends after the upgrade
  const char* reason;  // the protocol error reason
};

// Builds the table afresh on each call. The first byte of a frame is given whole: 0xC1 is FIN
// (0x80) plus a reserved bit (0x40) plus opcode 1, so only the reserved bit is wrong. In rows with
// several frames the earlier ones are valid and the last one breaks the rule, so a reader has to
// carry its state from frame to frame to refuse it.
inline std::vector<MalformedCase> MalformedCases() {
  using std::string;
  // Some rows sit right at a limit: a ping of 126 bytes is one over the maximum, and 999 is one
  // below the first valid close code. The masked rows are spelled out byte by byte because Frame
  // never sets the mask bit; in MaskedText, 0x60 XOR the key byte 0x01 gives 'a'. ED A0 80 would
  // encode the surrogate U+D800, and C3 starts a two-byte character that never ends.
  return {
      {"Rsv1", Frame(0xC1, "a"), "unexpected reserved bits 0x40"},
      {"Rsv2", Frame(0xA1, "a"), "unexpected reserved bits 0x20"},
      {"Rsv3", Frame(0x91, "a"), "unexpected reserved bits 0x10"},
      {"AllRsv", Frame(0xF2, "a"), "unexpected reserved bits 0x70"},
      {"Opcode3", Frame(0x83, ""), "unknown opcode 3"},
      {"Opcode7", Frame(0x87, ""), "unknown opcode 7"},
      {"OpcodeB", Frame(0x8B, ""), "unknown opcode 11"},
      {"OpcodeF", Frame(0x8F, "x"), "unknown opcode 15"},
      {"PingTooLong", Frame(0x89, string(126, 'p')), "control frame length > 125"},
      {"CloseTooLong", Frame(0x88, ClosePayload(1000, string(200, 'r'))), "control frame length > 125"},
      {"PingNotFinal", Frame(0x09, "p"), "control frame not final"},
      {"PongNotFinal", Frame(0x0A, ""), "control frame not final"},
      {"CloseNotFinal", Frame(0x08, ClosePayload(1000)), "control frame not final"},
      {"ContinuationFirst", Frame(0x80, "x"), "continuation after final message frame"},
      {"ContinuationAfterFinal", Frame(0x81, "a") + Frame(0x80, "b"), "continuation after final message frame"},
      {"TextInsideFragmented", Frame(0x01, "a") + Frame(0x81, "b"), "message start before final message frame"},
      {"BinaryInsideFragmented", Frame(0x02, "a") + Frame(0x00, "b") + Frame(0x02, "c"),
       "message start before final message frame"},
      // A mask bit with a mask key and one masked byte.
      {"MaskedText", string("\x81\x81\x01\x02\x03\x04\x60", 7), "incorrect mask flag"},
      {"MaskedPing", string("\x89\x80\x01\x02\x03\x04", 6), "incorrect mask flag"},
      {"CloseOneByte", Frame(0x88, string(1, '\x03')), "invalid close code"},
      {"Close999", Frame(0x88, ClosePayload(999)), "invalid close code"},
      {"Close1004", Frame(0x88, ClosePayload(1004)), "invalid close code"},
      {"Close1005", Frame(0x88, ClosePayload(1005)), "invalid close code"},
      {"Close1006", Frame(0x88, ClosePayload(1006)), "invalid close code"},
      {"Close1014", Frame(0x88, ClosePayload(1014)), "invalid close code"},
      {"Close1015", Frame(0x88, ClosePayload(1015)), "invalid close code"},
      {"Close1016", Frame(0x88, ClosePayload(1016)), "invalid close code"},
      {"Close2999", Frame(0x88, ClosePayload(2999)), "invalid close code"},
      {"Close5000", Frame(0x88, ClosePayload(5000)), "invalid close code"},
      {"Close0", Frame(0x88, ClosePayload(0)), "invalid close code"},
      {"CloseReasonBadByte", Frame(0x88, ClosePayload(1000, "\xff")), "invalid utf8 payload in close frame"},
      {"CloseReasonSurrogate", Frame(0x88, ClosePayload(1000, "\xed\xa0\x80")), "invalid utf8 payload in close frame"},
      {"CloseReasonTruncated", Frame(0x88, ClosePayload(1000, "ok\xc3")), "invalid utf8 payload in close frame"},
  };
}

}  // namespace wstest
