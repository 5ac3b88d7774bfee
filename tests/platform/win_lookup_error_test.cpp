// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

#include "platform/lookup_error.h"
#include "platform/os_error.h"

namespace platform {
namespace {

// getaddrinfo's codes on Windows are Winsock error codes. A name that does
// not exist reads as one cause; every other failure keeps the system's own
// text (which Wine words differently from Windows, so it is not spelled out).
TEST(LookupErrorText, NoSuchHostIsOneCause) {
  struct Case {
    const char* name;
    int code;
    std::string want;
  } cases[] = {
      {"no such name (NXDOMAIN)", WSAHOST_NOT_FOUND, "lookup discord.com: no such host"},
      {"a name without addresses", WSANO_DATA, "lookup discord.com: no such host"},
      {"the code for callers without one", kNoSuchHostCode, "lookup discord.com: no such host"},
      {"a name server that does not answer", WSATRY_AGAIN, "lookup discord.com: " + OsErrorText(WSATRY_AGAIN)},
      {"a name server that fails", WSANO_RECOVERY, "lookup discord.com: " + OsErrorText(WSANO_RECOVERY)},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupErrorText("discord.com", c.code), c.want) << c.name;
}

}  // namespace
}  // namespace platform
