// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "test_os.h"

namespace testsupport {
namespace {

// Winsock is started once for the life of the test program.
void StartWinsock() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // result is kept for later calls.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) std::abort();
}

// Takes the port in host byte order and stores it in network order; port 0 lets the system choose
// one when binding.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

int AsInt(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

}  // namespace

int ListenLoopback(int* port, int backlog) {
  int fd = BindLoopback(port);
  // BindLoopback has already started Winsock, filled in *port and aborted on failure, so fd is a
  // valid socket here.
  if (listen(static_cast<SOCKET>(fd), backlog) != 0) {
    std::fprintf(stderr, "test server: listen: winsock error %d\n", WSAGetLastError());
    std::abort();
  }
  return fd;
}

int AcceptOn(int listener) { return AsInt(accept(static_cast<SOCKET>(listener), nullptr, nullptr)); }

int ConnectLoopback(int port) {
  StartWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in a = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return -1;
  }
  return AsInt(s);
}

int BindLoopback(int* port) {
  StartWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  int len = sizeof a;
  // The order matters: bind picks the port, then getsockname overwrites a, whose port was 0 until
  // then, with the one chosen.
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::fprintf(stderr, "test: bind: winsock error %d\n", WSAGetLastError());
    std::abort();
  }
  *port = ntohs(a.sin_port);
  return AsInt(s);
}

int ClosedLoopbackPort() {
  int port = 0;
  // No connection is ever accepted on this socket, so closing it leaves none behind on the port.
  int fd = ListenLoopback(&port);
  closesocket(static_cast<SOCKET>(fd));
  return port;
}

long SendSome(int fd, const char* data, size_t n) {
  // Winsock takes the length as an int, so a larger one is cut to 2147483647. Of 3000000000 bytes
  // at most that many go in one call, and SendAll's loop sends the rest. Windows raises no signal
  // for a lost peer, so no flag is needed.
  return send(static_cast<SOCKET>(fd), data, static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n), 0);
}
long ReceiveSome(int fd, char* data, size_t n) {
  return recv(static_cast<SOCKET>(fd), data, static_cast<int>(n > 0x7fffffff ? 0x7fffffff : n), 0);
}

void SetTimeouts(int fd, int seconds) {
  // Windows wants these time-outs as a DWORD of milliseconds, not a timeval: 20 seconds becomes
  // 20000. A value of 0 means waiting without limit.
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void SetNoDelay(int fd) {
  BOOL one = TRUE;
  setsockopt(static_cast<SOCKET>(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void HoldSends(int, bool) {}

// select, not WSAPoll: the sets here are small, and select behaves the same
// everywhere (WSAPoll misses failed connects on older Windows).
bool WaitReadable(const int* fds, bool* ready, size_t n, int timeout_ms) {
  // On Windows an fd_set is a list of at most FD_SETSIZE sockets (64 by default) and FD_SET drops
  // further ones, so n must stay within that. With n = 0 select fails at once instead of waiting.
  fd_set readable;
  FD_ZERO(&readable);
  for (size_t i = 0; i < n; ++i) FD_SET(static_cast<SOCKET>(fds[i]), &readable);
  // Seconds and microseconds: 1500 ms becomes {1, 500000}.
  timeval tv{timeout_ms / 1000, timeout_ms % 1000 * 1000};
  // Winsock ignores the first argument, so no highest descriptor is worked out.
  int r = select(0, &readable, nullptr, nullptr, &tv);
  // Testing r first sets every entry to false on a time-out or error, when the set's contents say
  // nothing useful.
  for (size_t i = 0; i < n; ++i) ready[i] = r > 0 && FD_ISSET(static_cast<SOCKET>(fds[i]), &readable);
  return r > 0;
}

// Neither shutdown call frees the socket; CloseSocket is still needed afterwards.
void ShutdownSocket(int fd) { shutdown(static_cast<SOCKET>(fd), SD_BOTH); }
void ShutdownSending(int fd) { shutdown(static_cast<SOCKET>(fd), SD_SEND); }
void CloseSocket(int fd) { closesocket(static_cast<SOCKET>(fd)); }

// Changes the C runtime's environment, which getenv reads, and the process's own, which child
// processes inherit.
void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
// _putenv_s with an empty value removes the variable.
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

std::string MakeTempDir(const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
    std::error_code ec;
    // create_directory returns false without an error when the name exists, so a folder left by
    // another run is not reused; the loop draws a new number, up to 100 times.
    if (std::filesystem::create_directory(dir, ec)) return dir.string();
  }
  std::fprintf(stderr, "cannot make a temporary folder\n");
  std::abort();
}

}  // namespace testsupport
