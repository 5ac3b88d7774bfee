// The operating system's own message for an error code, without trailing
// line breaks.
#pragma once

#include <string>

namespace platform {

// The calling thread's last error code (errno on POSIX).
int LastErrorCode();
std::string OsErrorText(int code);

}  // namespace platform
