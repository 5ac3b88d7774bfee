#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/ip_literal.h"
#include "platform/lookup_error.h"
#include "platform/os_error.h"
#include "platform/raw_socket.h"
#include "platform/socket.h"
#include "platform/socket_primitives.h"

namespace platform {

struct Socket::Native {
  int fd;
  int wake_read;   // readable once Interrupt has written to wake_write
  int wake_write;
  // Waits for each direction, made at the first wait of that direction:
  // epoll sets (Linux) holding the socket and wake_read, so that a wait
  // does not register with both anew each time, as poll does; on a busy
  // gateway connection each message's wait costs less.
  std::mutex epoll_mu;
  int epoll_fd[2] = {-1, -1};
};

const int kNoSuchHostCode = EAI_NONAME;

using sys::kClosed;
using sys::kTimeout;
using sys::MillisLeft;

// The primitives of socket_primitives.h, over POSIX sockets.
namespace sys {

int StartSockets() { return 0; }

LookupAnswer LookupTcp(const std::string& host, const std::string& port, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST keeps the resolver from asking the network, so only address literals succeed.
  // AI_ADDRCONFIG leaves out address families that this machine has no address for.
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : AI_ADDRCONFIG);
  addrinfo* list = nullptr;
  LookupAnswer answer;
  answer.code = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  // Read at once, before another call can overwrite errno.
  if (answer.code == EAI_SYSTEM) answer.system_error = errno;
  if (answer.code != 0) return answer;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The address bytes are copied because freeaddrinfo releases the list they lie in.
    const auto* bytes = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    answer.addresses.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                                std::vector<unsigned char>(bytes, bytes + ai->ai_addrlen)});
  }
  freeaddrinfo(list);
  return answer;
}

bool IsNoSuchHost(int code) {
#ifdef EAI_NODATA  // glibc's name for a name without addresses; not in every C library
  if (code == EAI_NODATA) return true;
#endif
  return code == EAI_NONAME;
}

std::string ResolverErrorText(int code, int system_error) {
  return code == EAI_SYSTEM ? OsErrorText(system_error) : gai_strerror(code);
}

int LastSocketError() { return errno; }

RawSocket OpenNonBlocking(const Address& address) {
  return socket(address.family, address.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol);
}

int StartConnect(RawSocket s, const Address& address) {
  sockaddr_storage to{};
  if (address.sockaddr.size() > sizeof to) return EINVAL;
  // The copy gives connect properly aligned storage, which a byte vector does not promise.
  std::memcpy(&to, address.sockaddr.data(), address.sockaddr.size());
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), static_cast<socklen_t>(address.sockaddr.size())) == 0) {
    return 0;
  }
  // On a non-blocking socket EINPROGRESS is the normal case: the connection goes on and
  // WaitForConnects reports its end.
  return errno == EINPROGRESS ? kConnectPending : errno;
}

// poll takes a list of any length, so it sets no limit of its own here.
size_t MaxConnecting() { return std::numeric_limits<size_t>::max(); }

base::Result<std::vector<ConnectOutcome>> WaitForConnects(const std::vector<RawSocket>& connecting, Deadline wake) {
  std::vector<pollfd> polled;
  for (RawSocket s : connecting) polled.push_back({s, POLLOUT, 0});
  std::vector<ConnectOutcome> ended;
  if (poll(polled.data(), polled.size(), MillisLeft(wake)) < 0) {
    // A signal looks like a timeout to the caller: an empty list, with no attempt ended.
    if (errno == EINTR) return ended;
    return base::Error("poll: " + OsErrorText(errno));
  }
  for (size_t i = 0; i < polled.size(); ++i) {
    // poll also reports POLLERR and POLLHUP, which need not be asked for, so refused connections
    // show up here too.
    if (polled[i].revents == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the result of the connect, 0 for success. Reading it clears it, so the value
    // must be kept.
    if (getsockopt(polled[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    ended.push_back({i, err});
  }
  return ended;
}

}  // namespace sys

base::Result<std::unique_ptr<Socket>> Socket::Adopt(RawSocket fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    int e = errno;
    close(fd);
    return base::Error(OsErrorText(e));
  }
  auto native = std::make_unique<Native>();
  native->fd = fd;
  native->wake_read = wake[0];
  native->wake_write = wake[1];
  return std::unique_ptr<Socket>(new Socket(std::move(native)));
}

Socket::Socket(std::unique_ptr<Native> native) : native_(std::move(native)) {}

RawSocket Socket::Raw() const { return native_->fd; }

Socket::~Socket() {
  for (int e : native_->epoll_fd) {
    if (e >= 0) close(e);
  }
  close(native_->fd);
  close(native_->wake_read);
  close(native_->wake_write);
}

base::Result<long> Socket::ReceiveSome(char* buf, size_t n) {
  if (interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
  for (;;) {
    ssize_t r = recv(native_->fd, buf, n, 0);
    // For a nonempty buffer, 0 means the peer has ended its side of the stream.
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return base::Error("read: " + OsErrorText(errno));
  }
}

base::Result<long> Socket::SendSome(const char* buf, size_t n) {
  if (interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
  for (;;) {
    // MSG_NOSIGNAL: a peer that has gone away is an error value, not SIGPIPE.
    ssize_t r = send(native_->fd, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return base::Error("write: " + OsErrorText(errno));
  }
}

base::Status Socket::Wait(Direction direction, Deadline deadline) {
  const int d = direction == Direction::kRead ? 0 : 1;
  int ep;
  {
    std::lock_guard lock(native_->epoll_mu);
    ep = native_->epoll_fd[d];
    if (ep < 0) {
      ep = epoll_create1(EPOLL_CLOEXEC);
      if (ep < 0) return base::Error("epoll: " + OsErrorText(errno));
      epoll_event sock_ev{};
      sock_ev.events = d == 0 ? EPOLLIN : EPOLLOUT;
      sock_ev.data.fd = native_->fd;
      epoll_event wake_ev{};
      wake_ev.events = EPOLLIN;
      wake_ev.data.fd = native_->wake_read;
      if (epoll_ctl(ep, EPOLL_CTL_ADD, native_->fd, &sock_ev) != 0 ||
          epoll_ctl(ep, EPOLL_CTL_ADD, native_->wake_read, &wake_ev) != 0) {
        const int e = errno;
        close(ep);
        return base::Error("epoll: " + OsErrorText(e));
      }
      native_->epoll_fd[d] = ep;
    }
  }
  for (;;) {
    if (interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
    epoll_event got[2];
    int n = epoll_wait(ep, got, 2, MillisLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error("poll: " + OsErrorText(errno));
    if (interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
    for (int i = 0; i < n; ++i) {
      if (got[i].data.fd == native_->wake_read) return base::Error(kClosed, base::ErrorCode::kClosed);
    }
    if (n == 0) return base::Error(kTimeout, base::ErrorCode::kTimeout);
    return base::OkStatus();  // ready, or an error the next read or write reports
  }
}

void Socket::Interrupt() {
  // The flag is set before the shutdown and the write, so that a thread woken by either finds it
  // set. The byte is never read, so the pipe stays readable and later waits end as well.
  interrupted_.store(true, std::memory_order_release);
  shutdown(native_->fd, SHUT_RDWR);
  char b = 1;
  // The pipe is non-blocking; once it holds a byte, more are not needed.
  // Its reading end lives as long as this object, so the write cannot meet
  // a pipe without reader (no SIGPIPE).
  [[maybe_unused]] ssize_t ignored = write(native_->wake_write, &b, 1);
}

}  // namespace platform

namespace platform {

int CloseRawSocket(RawSocket s) { return ::close(s); }

std::optional<std::vector<unsigned char>> ParseIpLiteral(const std::string& text) {
  // Sixteen bytes hold the longer, IPv6 form; an IPv4 address fills only the first four.
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 16);
  return std::nullopt;
}

}  // namespace platform
