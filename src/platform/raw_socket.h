// Plain sockets for a library that lets the program open and close the
// sockets it uses (libcurl's open/close callbacks), so that the program can
// watch them. RawSocket is the system's own handle type: a descriptor on
// POSIX, a SOCKET on Windows, the same type as curl_socket_t.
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

// A new socket, or kBadRawSocket.
RawSocket OpenRawSocket(int family, int type, int protocol);
// Closes it: 0, or non-zero on failure.
int CloseRawSocket(RawSocket s);
// Whether its TCP connection is established (it has a peer).
bool RawSocketConnected(RawSocket s);

}  // namespace platform
