/*
 * Checks which close codes count as acceptable and how a close is worded as an error. The wording
 * puts a known meaning in parentheses and adds the reason after a colon when there is one.
 */
#include "websocket/close_code.h"

#include <gtest/gtest.h>

namespace websocket {
namespace {

// The sweep passes both sides of each bound, so 1004 to 1006, 1014 to 2999 and 5000 upwards must
// be refused.
TEST(IsAcceptedCloseCode, Ranges) {
  for (int code = 0; code < 6000; ++code) {
    bool expected = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
    EXPECT_EQ(IsAcceptedCloseCode(code), expected) << code;
  }
}

// 1005, 1006 and 1015 have wordings although IsAcceptedCloseCode refuses them: RFC 6455 reserves
// them for local reporting, never for a close frame.
TEST(CloseErrorText, Table) {
  struct Case {
    int code;
    const char* reason;
    const char* text;
  } cases[] = {
      {1000, "", "websocket: close 1000 (normal)"},
      {1000, "bye", "websocket: close 1000 (normal): bye"},
      {1001, "", "websocket: close 1001 (going away)"},
      {1002, "", "websocket: close 1002 (protocol error)"},
      {1003, "", "websocket: close 1003 (unsupported data)"},
      {1005, "", "websocket: close 1005 (no status)"},
      {1006, "unexpected EOF", "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {1007, "", "websocket: close 1007 (invalid payload data)"},
      {1008, "", "websocket: close 1008 (policy violation)"},
      {1009, "", "websocket: close 1009 (message too big)"},
      {1010, "", "websocket: close 1010 (mandatory extension missing)"},
      {1011, "", "websocket: close 1011 (internal server error)"},
      {1012, "", "websocket: close 1012"},  // no meaning in the table
      {1013, "x", "websocket: close 1013: x"},
      {1015, "", "websocket: close 1015 (TLS handshake error)"},
      {4004, "Authentication failed.", "websocket: close 4004: Authentication failed."},
  };
  for (const auto& c : cases) EXPECT_EQ(CloseErrorText(c.code, c.reason), c.text);
}

}  // namespace
}  // namespace websocket
