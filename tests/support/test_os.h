// What the tests' own servers and helpers need from the operating system,
// the same on Linux and Windows (posix_test_os.cpp, win_test_os.cpp).
//
// Sockets are blocking, on 127.0.0.1 only, and held as an int: on Windows a
// SOCKET's value fits, as OpenSSL's SSL_set_fd assumes too. Writes to a peer
// that has gone fail with an error; they never end the test program with a
// signal. Failures are reported as -1 or false, with no text: a test that
// depends on one checks the result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// A listening socket on 127.0.0.1 and an ephemeral port; aborts the test
// program when there is none. A deep backlog serves bursts of connections.
int ListenLoopback(int* port, int backlog = 16);
int AcceptOn(int listener);
int ConnectLoopback(int port);
// A port on 127.0.0.1 that was free at the call (bound, then closed), for
// a program started next to listen on. Another program may take it at
// once; for a port that must refuse connections, see RefusingPort.
int ClosedLoopbackPort();
// A socket bound to 127.0.0.1 and an ephemeral port, never listening;
// aborts the test program when there is none.
int BindLoopback(int* port);

long SendSome(int fd, const char* data, size_t n);
long ReceiveSome(int fd, char* data, size_t n);
inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    long w = SendSome(fd, bytes.data(), bytes.size());
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}
// Receive and send time-outs, so a silent peer cannot hold a test for ever.
void SetTimeouts(int fd, int seconds);
void SetNoDelay(int fd);
// While held, what is written waits in the socket and goes out at once,
// with the end of the stream if that comes first, once released (Linux's
// TCP_CORK): the peer then receives an answer and the close after it
// together. Nothing on Windows.
void HoldSends(int fd, bool hold);
// Waits up to timeout_ms until one of the n sockets is readable or closed;
// ready[i] says which. False on time-out or error.
bool WaitReadable(const int* fds, bool* ready, size_t n, int timeout_ms);
void ShutdownSocket(int fd);
// Ends the sending half only: the peer reads the end of the stream and can
// still write.
void ShutdownSending(int fd);
void CloseSocket(int fd);

// A port on 127.0.0.1 that refuses connections while this lives: bound and
// never listening, so that no other program (nor a connection's own
// source port) can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : fd_(BindLoopback(&port_)) {}
  ~RefusingPort() { CloseSocket(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
};

void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// A new empty folder in the system's temporary folder, its name starting
// with prefix; aborts the test program when it cannot be made.
std::string MakeTempDir(const std::string& prefix);

}  // namespace testsupport
