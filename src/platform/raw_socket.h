// The system's own socket handle, for the socket layer's files: a
// descriptor on POSIX, a SOCKET on Windows.
#pragma once

#include <cstdint>

namespace platform {

#if defined(_WIN32)
using RawSocket = std::uintptr_t;  // SOCKET
inline constexpr RawSocket kBadRawSocket = ~RawSocket{0};
#else
using RawSocket = int;
inline constexpr RawSocket kBadRawSocket = -1;
#endif

// Closes it: 0, or non-zero on failure.
int CloseRawSocket(RawSocket s);

}  // namespace platform
