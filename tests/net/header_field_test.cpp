/*
 * Checks which header names and values may be sent, and the error given for the others. A table
 * calls CheckHeaderField directly; the second test passes a bad value to the WebSocket dial and
 * expects the same error, with no connection arriving at a listening port.
 */
#include "net/header_field.h"

#include <gtest/gtest.h>

#include <string>

#include "test_os.h"
#include "websocket/conn.h"

namespace net {
namespace {

TEST(CheckHeaderField, Table) {
  struct Case {
    const char* name;
    std::string field;
    // A std::string because some rows hold a NUL byte: built with length 7, "Bot a\0b" keeps the
    // b, which a plain C string would lose.
    std::string value;
    std::string error;  // "" when the field may be sent
  } cases[] = {
      {"AToken", "Authorization", "Bot abc.DEF-123_x", ""},
      {"EmptyValue", "X-Empty", "", ""},
      // Tabs, blanks and bytes beyond ASCII are allowed inside a value.
      {"TabBlankAndHighBytes", "X-Text", "a\tb c \xc3\xa9\xff", ""},
      {"AllTokenCharacters", "!#$%&'*+-.^_`|~09azAZ", "v", ""},
      {"CrLfStartsAnotherField", "Authorization", "Bot a\r\nX-Injected: 1",
       R"(net/http: invalid header field value for "Authorization")"},
      {"LfAlone", "Authorization", "Bot a\nb", R"(net/http: invalid header field value for "Authorization")"},
      {"CrAlone", "Authorization", "Bot a\rb", R"(net/http: invalid header field value for "Authorization")"},
      {"NulInside", "Authorization", std::string("Bot a\0b", 7),
       R"(net/http: invalid header field value for "Authorization")"},
      {"NulAtTheEnd", "X-Key", std::string("k\0", 2), R"(net/http: invalid header field value for "X-Key")"},
      {"EmptyName", "", "v", R"(net/http: invalid header field name "")"},
      {"BlankInName", "X Key", "v", R"(net/http: invalid header field name "X Key")"},
      {"ColonInName", "X-Key:", "v", R"(net/http: invalid header field name "X-Key:")"},
      {"LineBreakInName", "X\r\nY", "v", R"(net/http: invalid header field name "X\r\nY")"},
      {"NonAsciiName", "X-\xc3\xa9", "v", R"(net/http: invalid header field name "X-é")"},
  };
  for (const Case& k : cases) {
    base::Status st = CheckHeaderField(k.field, k.value);
    // An accepted field is expected to have an empty text, so one comparison covers both outcomes.
    EXPECT_EQ(st.text(), k.error) << k.name;
  }
}

TEST(CheckHeaderField, TheWebSocketDialRefusesBeforeConnecting) {
  int port = 0;
  // The port must be listening before the dial, or a connection attempt would be refused and leave
  // no trace to check for.
  const int listener = testsupport::ListenLoopback(&port);
  websocket::DialSettings direct;
  // Reports every variable as unset, so proxy settings of the machine running the test do not come
  // in through this lookup.
  direct.env = [](const char*) { return std::optional<std::string>(); };

  auto conn = websocket::Conn::Dial("ws://127.0.0.1:" + std::to_string(port) + "/",
                                    {{"Authorization", "Bot s3cret\r\nX-Injected: 1"}}, direct);
  ASSERT_FALSE(conn.ok());
  // The exact match also shows that the message names the field but does not repeat its value,
  // which may be a credential.
  EXPECT_EQ(conn.error().text(), R"(net/http: invalid header field value for "Authorization")");
  bool ready = false;
  // A listening socket becomes readable when a connection waits to be accepted, so this detects an
  // attempt without calling accept.
  EXPECT_FALSE(testsupport::WaitReadable(&listener, &ready, 1, 0)) << "a connection was made";
  testsupport::CloseSocket(listener);
}

}  // namespace
}  // namespace net
