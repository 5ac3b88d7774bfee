/*
 * Wraps Linux sockets, environment variables and temporary folders for tests, with descriptors as
 * plain ints that the caller must close. Listening sockets are built in steps: BindLoopback gets a
 * port from the kernel, ListenLoopback starts listening on it, and AcceptOn takes clients from it.
 * Failing to bind, listen or make a folder aborts the test program, while a failed connect or
 * accept returns -1.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "test_os.h"

namespace testsupport {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

int ListenLoopback(int* port, int backlog) {
  // OpenSSL writes to its sockets with write(): a client that has left must
  // give the server an error, not kill the test program.
  signal(SIGPIPE, SIG_IGN);
  int fd = BindLoopback(port);
  if (listen(fd, backlog) != 0) {
    std::perror("test server: listen");
    std::abort();
  }
  return fd;
}

int AcceptOn(int listener) { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int BindLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname then overwrites the address with the
  // chosen one, which the caller gets in host byte order.
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::perror("test: bind");
    std::abort();
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// The port is free on return but not reserved, so another process may bind it before the caller
// does.
int ClosedLoopbackPort() {
  int port = 0;
  int fd = ListenLoopback(&port);
  close(fd);
  return port;
}

long SendSome(int fd, const char* data, size_t n) { return send(fd, data, n, MSG_NOSIGNAL); }
long ReceiveSome(int fd, char* data, size_t n) { return recv(fd, data, n, 0); }

void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// While corked, the kernel holds back partial segments, for at most 200 ms; clearing the option
// sends what is queued.
void HoldSends(int fd, bool hold) {
  int on = hold ? 1 : 0;
  setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

bool WaitReadable(const int* fds, bool* ready, size_t n, int timeout_ms) {
  std::vector<pollfd> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = {fds[i], POLLIN, 0};
  int r = poll(p.data(), n, timeout_ms);
  // A hang-up or error also sets revents, so ready can mean that the next read returns 0 or fails.
  // On a time-out or a failed poll every entry is false.
  for (size_t i = 0; i < n; ++i) ready[i] = r > 0 && p[i].revents != 0;
  return r > 0;
}

void ShutdownSocket(int fd) { shutdown(fd, SHUT_RDWR); }
void ShutdownSending(int fd) { shutdown(fd, SHUT_WR); }
void CloseSocket(int fd) { close(fd); }

void SetEnv(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }

std::string MakeTempDir(const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so tmpl ends up holding the real path.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return tmpl;
}

}  // namespace testsupport
