/*
 * Decides which close codes are acceptable and words the error for a close. The two are
 * independent: CloseErrorText formats any code, including 1005, 1006 and 1015, which
 * IsAcceptedCloseCode refuses.
 */
#include "websocket/close_code.h"

namespace websocket {

bool IsAcceptedCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

namespace {

// Returns null for codes without a name here, such as 1012 or 4004, and CloseErrorText then leaves
// out the parentheses.
const char* Meaning(int code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return nullptr;
  }
}

}  // namespace

std::string CloseErrorText(int code, std::string_view reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (const char* meaning = Meaning(code)) text += std::string(" (") + meaning + ")";
  if (!reason.empty()) {
    text += ": ";
    text += reason;
  }
  return text;
}

}  // namespace websocket
