#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/call_with_deadline.h"
#include "platform/os_error.h"
#include "platform/socket.h"

namespace platform {

struct Socket::Native {
  int fd;
  int wake_read;   // readable once Interrupt has written to wake_write
  int wake_write;
};

namespace {

constexpr const char* kTimeout = "i/o timeout";
constexpr const char* kClosed = "use of closed network connection";

// Milliseconds left until the deadline for poll: -1 for none, 0 when passed.
int PollTimeout(Deadline deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

base::Result<addrinfo*> Resolve(const std::string& host, const std::string& port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Literal addresses need no lookup and no thread.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) return res;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;

  // getaddrinfo cannot be interrupted: a lookup that must honour a deadline
  // runs on a thread of its own.
  struct Answer {
    int rc;
    addrinfo* list;
  };
  std::optional<Answer> answer = CallWithDeadline<Answer>(
      [host, port, hints] {
        addrinfo* list = nullptr;
        int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
        return Answer{rc, list};
      },
      [](Answer& late) {
        if (late.rc == 0) freeaddrinfo(late.list);
      },
      deadline);
  if (!answer) return base::Error("lookup " + host + ": " + kTimeout, base::ErrorCode::kTimeout);
  if (answer->rc != 0) {
    std::string why = answer->rc == EAI_SYSTEM ? OsErrorText(errno) : gai_strerror(answer->rc);
    if (answer->rc == EAI_NONAME) why = "no such host";
    return base::Error("lookup " + host + ": " + why);
  }
  return answer->list;
}

// Connects one address; returns the descriptor or an error text.
base::Result<int> ConnectOne(const addrinfo* ai, Deadline deadline) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return base::Error(OsErrorText(errno));
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      close(fd);
      return base::Error(OsErrorText(e));
    }
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, PollTimeout(deadline));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      close(fd);
      return base::Error(kTimeout, base::ErrorCode::kTimeout);
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0) err = errno;
    else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      close(fd);
      return base::Error(OsErrorText(err));
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Socket>> Socket::Connect(const std::string& host, const std::string& port,
                                                      Deadline deadline) {
  std::string where = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port + ": ";
  auto res = Resolve(host, port, deadline);
  if (!res.ok()) return base::Error(where + res.error().text(), res.error().code());
  std::string last = "no addresses";
  int fd = -1;
  for (addrinfo* ai = *res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    auto one = ConnectOne(ai, deadline);
    if (one.ok()) fd = *one;
    else last = one.error().text();
    if (!one.ok() && one.error().Is(base::ErrorCode::kTimeout)) break;
  }
  freeaddrinfo(*res);
  if (fd < 0) return base::Error(where + last);
  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    int e = errno;
    close(fd);
    return base::Error(where + OsErrorText(e));
  }
  return std::unique_ptr<Socket>(new Socket(std::make_unique<Native>(Native{fd, wake[0], wake[1]})));
}

Socket::Socket(std::unique_ptr<Native> native) : native_(std::move(native)) {}

Socket::~Socket() {
  close(native_->fd);
  close(native_->wake_read);
  close(native_->wake_write);
}

base::Result<long> Socket::ReceiveSome(char* buf, size_t n) {
  if (interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
  for (;;) {
    ssize_t r = recv(native_->fd, buf, n, 0);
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
  pollfd p[2] = {{native_->fd, static_cast<short>(direction == Direction::kRead ? POLLIN : POLLOUT), 0},
                 {native_->wake_read, POLLIN, 0}};
  for (;;) {
    if (interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
    int n = poll(p, 2, PollTimeout(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error("poll: " + OsErrorText(errno));
    if (p[1].revents != 0 || interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
    if (n == 0) return base::Error(kTimeout, base::ErrorCode::kTimeout);
    return base::OkStatus();  // ready, or an error the next read or write reports
  }
}

void Socket::Interrupt() {
  interrupted_.store(true, std::memory_order_release);
  shutdown(native_->fd, SHUT_RDWR);
  char b = 1;
  // The pipe is non-blocking; once it holds a byte, more are not needed.
  [[maybe_unused]] ssize_t ignored = write(native_->wake_write, &b, 1);
}

}  // namespace platform
