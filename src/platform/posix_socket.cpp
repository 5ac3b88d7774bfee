#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/call_with_deadline.h"
#include "platform/connect_attempts.h"
#include "platform/os_error.h"
#include "platform/raw_socket.h"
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

// Starts a non-blocking connection to one address: the descriptor, with
// *connected telling whether it is done already, or the failure.
base::Result<int> StartOne(const addrinfo* ai, bool* connected) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return base::Error(OsErrorText(errno));
  *connected = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
  if (!*connected && errno != EINPROGRESS) {
    int e = errno;
    close(fd);
    return base::Error(OsErrorText(e));
  }
  return fd;
}

// Races connections to the addresses (connect_attempts.h) until one
// connects, all fail, or the deadline passes; the loser descriptors are
// closed. Returns the winner, the first failure, or "i/o timeout".
base::Result<int> ConnectFirst(const std::vector<const addrinfo*>& addresses, Deadline deadline) {
  std::vector<int> families;
  for (const addrinfo* ai : addresses) families.push_back(ai->ai_family);
  const std::vector<size_t> order = InterleaveFamilies(families);

  AttemptPacer pacer(order.size());
  std::vector<pollfd> running;
  std::optional<base::Error> first_failure;
  auto failed = [&](base::Error e) {
    if (!first_failure) first_failure = std::move(e);
    pacer.Failed();
  };
  auto close_running = [&] {
    for (const pollfd& p : running) close(p.fd);
    running.clear();
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      close_running();
      return base::Error(kTimeout, base::ErrorCode::kTimeout);
    }
    while (std::optional<size_t> n = pacer.Due(now)) {
      bool connected = false;
      auto fd = StartOne(addresses[order[*n]], &connected);
      if (!fd.ok()) {
        failed(fd.error());
        continue;
      }
      if (connected) {
        close_running();
        return *fd;
      }
      running.push_back({*fd, POLLOUT, 0});
    }
    if (pacer.AllFailed()) return first_failure ? *first_failure : base::Error("no addresses");

    // Wait for an attempt to end, the next one to fall due, or the deadline.
    Deadline wake = deadline;
    if (std::optional<Clock::time_point> next = pacer.NextStart(); next && (!wake || *next < *wake)) wake = next;
    int n = poll(running.data(), running.size(), PollTimeout(wake));
    if (n < 0 && errno != EINTR) {
      int e = errno;
      close_running();
      return base::Error("poll: " + OsErrorText(e));
    }
    for (size_t i = 0; n > 0 && i < running.size();) {
      if (running[i].revents == 0) {
        ++i;
        continue;
      }
      const int fd = running[i].fd;
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      if (err == 0) {
        close_running();
        return fd;
      }
      close(fd);
      failed(base::Error(OsErrorText(err)));
    }
  }
}

struct FreeAddresses {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddressList = std::unique_ptr<addrinfo, FreeAddresses>;

}  // namespace

template <>
base::Result<std::unique_ptr<Socket>> Socket::Adopt<int>(base::Result<int> fd, const std::string& where) {
  if (!fd.ok()) return base::Error(where + fd.error().text(), fd.error().code());
  int one = 1;
  setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int wake[2];
  if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    int e = errno;
    close(*fd);
    return base::Error(where + OsErrorText(e));
  }
  return std::unique_ptr<Socket>(new Socket(std::make_unique<Native>(Native{*fd, wake[0], wake[1]})));
}

base::Result<std::unique_ptr<Socket>> Socket::Connect(const std::string& host, const std::string& port,
                                                      Deadline deadline) {
  std::string where = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port + ": ";
  auto res = Resolve(host, port, deadline);
  if (!res.ok()) return base::Error(where + res.error().text(), res.error().code());
  AddressList list(*res);
  std::vector<const addrinfo*> addresses;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) addresses.push_back(ai);
  return Adopt(ConnectFirst(addresses, deadline), where);
}

base::Result<std::unique_ptr<Socket>> Socket::ConnectAny(const std::string& label, const std::vector<Endpoint>& endpoints,
                                                         Deadline deadline) {
  std::string where = "dial tcp " + label + ": ";
  std::vector<AddressList> lists;
  std::vector<const addrinfo*> addresses;
  for (const Endpoint& e : endpoints) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(e.ip.c_str(), e.port.c_str(), &hints, &res); rc != 0) {
      return base::Error(where + "lookup " + e.ip + ": " + gai_strerror(rc));
    }
    lists.emplace_back(res);
    addresses.push_back(res);
  }
  return Adopt(ConnectFirst(addresses, deadline), where);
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
  // Its reading end lives as long as this object, so the write cannot meet
  // a pipe without reader (no SIGPIPE).
  [[maybe_unused]] ssize_t ignored = write(native_->wake_write, &b, 1);
}

}  // namespace platform

namespace platform {

RawSocket OpenRawSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }

int CloseRawSocket(RawSocket s) { return ::close(s); }

bool RawSocketConnected(RawSocket s) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace platform
