// The text of a failed name lookup, in one place so that everything that
// looks names up words a cause the same way: "lookup <host>: <reason>".
#pragma once

#include <string>

namespace platform {

// The resolver's code for a name that does not exist (getaddrinfo's
// EAI_NONAME on POSIX, WSAHOST_NOT_FOUND on Windows), for a caller whose
// resolver tells only that a name was not found.
extern const int kNoSuchHostCode;

// "lookup <host>: <reason>" for a failed lookup of host. code is the
// resolver's answer, getaddrinfo's return value (on Windows a Winsock error
// code); system_error is the errno value that POSIX's EAI_SYSTEM leaves,
// read on the thread that looked up, and is unused otherwise.
//
// A name that does not exist reads "lookup discord.com: no such host"
// (EAI_NONAME or EAI_NODATA on POSIX; WSAHOST_NOT_FOUND or WSANO_DATA on
// Windows: no such name, or a name without addresses); any other failure
// gives the system's own text for the code, e.g. "lookup discord.com:
// Temporary failure in name resolution" (EAI_AGAIN on Linux).
std::string LookupErrorText(const std::string& host, int code, int system_error = 0);

}  // namespace platform
