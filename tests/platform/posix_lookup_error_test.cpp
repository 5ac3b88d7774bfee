#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <string>

#include "platform/lookup_error.h"

namespace platform {
namespace {

// getaddrinfo's codes as glibc reports them. A name that does not exist
// reads as one cause; every other failure keeps the resolver's own text.
TEST(LookupErrorText, NoSuchHostIsOneCause) {
  struct Case {
    const char* name;
    int code;
    int system_error;
    std::string want;
  } cases[] = {
      {"no such name (NXDOMAIN)", EAI_NONAME, 0, "lookup discord.com: no such host"},
      {"a name without addresses", EAI_NODATA, 0, "lookup discord.com: no such host"},
      {"the code for callers without one", kNoSuchHostCode, 0, "lookup discord.com: no such host"},
      {"a name server that does not answer", EAI_AGAIN, 0,
       "lookup discord.com: Temporary failure in name resolution"},
      {"a name server that fails", EAI_FAIL, 0, "lookup discord.com: Non-recoverable failure in name resolution"},
      // The system error is the errno the lookup left, not gai_strerror's
      // "System error".
      {"a system error", EAI_SYSTEM, EMFILE, "lookup discord.com: Too many open files"},
  };
  for (const Case& c : cases) EXPECT_EQ(LookupErrorText("discord.com", c.code, c.system_error), c.want) << c.name;
}

}  // namespace
}  // namespace platform
