// Inside the socket layer: the few system calls that differ between
// operating systems, under one set of names and with portable types.
// socket.cpp writes name lookup with a deadline, the address race and
// connecting once, over these; posix_socket.cpp and win_socket.cpp each
// define them for their system. Error codes are the system's own (errno
// values, Winsock codes) and become text through OsErrorText.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/raw_socket.h"
#include "platform/socket.h"

namespace platform::sys {

inline constexpr const char* kTimeout = "i/o timeout";
inline constexpr const char* kClosed = "use of closed network connection";

// Milliseconds left until the deadline, for the system's waits: -1 for
// none, 0 once it has passed, at most 1,000,000 (a caller that needs longer
// waits again). Shared; defined in socket.cpp.
int MillisLeft(Deadline deadline);

// Starts the system's socket library, once for the life of the process
// (Winsock; nothing on POSIX): 0, or the error code.
int StartSockets();

// One address the resolver gave, copied out of its list so that the answer
// owns its memory.
struct Address {
  int family = 0;
  int socktype = 0;
  int protocol = 0;
  std::vector<unsigned char> sockaddr;  // the system's sockaddr, as bytes
};

// What the resolver said: code 0 and the addresses, or the failure's code
// (getaddrinfo's return value) and, for a system error (POSIX's
// EAI_SYSTEM), the errno value the lookup left on its own thread.
struct LookupAnswer {
  int code = 0;
  int system_error = 0;
  std::vector<Address> addresses;
};

// Looks up host and port (a number) for TCP. numeric_only accepts literal
// addresses alone and never asks a name server; otherwise only families
// that this machine has an address of are given. Blocks, without a limit.
LookupAnswer LookupTcp(const std::string& host, const std::string& port, bool numeric_only);

// Whether a lookup's code means that the name does not exist.
bool IsNoSuchHost(int code);
// The system's own text for a lookup's failure.
std::string ResolverErrorText(int code, int system_error);

// The calling thread's last socket error code.
int LastSocketError();

// A new non-blocking socket for the address that child processes do not
// inherit, or kBadRawSocket with LastSocketError() telling why.
RawSocket OpenNonBlocking(const Address& address);

// StartConnect's value while the connection goes on in the background.
inline constexpr int kConnectPending = -1;
// Starts connecting s to the address: 0 when it connected at once,
// kConnectPending, or the error code.
int StartConnect(RawSocket s, const Address& address);

// The most sockets WaitForConnects can watch at once.
size_t MaxConnecting();

// An attempt that ended while WaitForConnects waited: its index in the
// list given, and 0 when it connected or its error code.
struct ConnectOutcome {
  size_t index;
  int error;
};
// Waits until at least one of the connecting sockets has ended its attempt
// or `wake` has passed, and returns the attempts that ended, in the list's
// order (none when the time was up or a signal cut the wait short). Fails
// with the wait's own error ("poll: <reason>", "select: <reason>").
base::Result<std::vector<ConnectOutcome>> WaitForConnects(const std::vector<RawSocket>& connecting, Deadline wake);

}  // namespace platform::sys
