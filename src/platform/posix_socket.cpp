#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/os_error.h"
#include "platform/socket.h"

namespace platform {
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

// getaddrinfo cannot be interrupted, so a lookup that must honour a deadline
// runs on a thread of its own. That thread owns this shared state together
// with the waiting caller; if the caller gives up at its deadline it leaves,
// and the thread frees the answer when the lookup ends by itself.
struct Lookup {
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;     // guarded by mu
  int rc = 0;            // guarded by mu
  addrinfo* result = nullptr;  // guarded by mu
  bool abandoned = false;      // guarded by mu
};

base::Result<addrinfo*> Resolve(const std::string& host, const std::string& port, Deadline deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Literal addresses need no lookup and no thread.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) return res;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port, hints] {
    addrinfo* r = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &r);
    std::lock_guard lock(lookup->mu);
    if (lookup->abandoned) {
      if (rc == 0) freeaddrinfo(r);
      return;
    }
    lookup->rc = rc;
    lookup->result = r;
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(lookup->mu);
  auto is_done = [&] { return lookup->done; };
  if (deadline) {
    if (!lookup->done_cv.wait_until(lock, *deadline, is_done)) {
      lookup->abandoned = true;
      return base::Error("lookup " + host + ": " + kTimeout, base::ErrorCode::kTimeout);
    }
  } else {
    lookup->done_cv.wait(lock, is_done);
  }
  if (lookup->rc != 0) {
    std::string why = lookup->rc == EAI_SYSTEM ? OsErrorText(errno) : gai_strerror(lookup->rc);
    if (lookup->rc == EAI_NONAME) why = "no such host";
    return base::Error("lookup " + host + ": " + why);
  }
  return lookup->result;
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
  return std::unique_ptr<Socket>(new Socket(fd, wake[0], wake[1]));
}

Socket::~Socket() {
  close(fd_);
  close(wake_read_);
  close(wake_write_);
}

base::Result<long> Socket::ReceiveSome(char* buf, size_t n) {
  if (interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
  for (;;) {
    ssize_t r = recv(fd_, buf, n, 0);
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
    ssize_t r = send(fd_, buf, n, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return base::Error("write: " + OsErrorText(errno));
  }
}

base::Status Socket::Wait(Direction direction, Deadline deadline) {
  pollfd p[2] = {{fd_, static_cast<short>(direction == Direction::kRead ? POLLIN : POLLOUT), 0},
                 {wake_read_, POLLIN, 0}};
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
  shutdown(fd_, SHUT_RDWR);
  char b = 1;
  // The pipe is non-blocking; once it holds a byte, more are not needed.
  // Its reading end lives as long as this object, so the write cannot meet
  // a pipe without reader (no SIGPIPE).
  [[maybe_unused]] ssize_t ignored = write(wake_write_, &b, 1);
}

}  // namespace platform
