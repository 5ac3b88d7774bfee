// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <climits>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/call_with_deadline.h"
#include "platform/connect_attempts.h"
#include "platform/os_error.h"
#include "platform/raw_socket.h"
#include "platform/socket.h"

namespace platform {

// The connection and its wake-ups. WSAEventSelect sets network_event when
// the connection reports FD_READ, FD_WRITE or FD_CLOSE. Whichever waiting
// thread finds it set collects the reports (WSAEnumNetworkEvents, which
// also resets it) and passes each on as a flag with an event of its own, so
// a reader and a writer waiting at the same time each learn of theirs.
// interrupt is set by Interrupt: shutdown() from another thread is not
// enough to end a wait everywhere (under Wine it ends none).
struct Socket::Native {
  ~Native() {
    if (sock != INVALID_SOCKET) closesocket(sock);
    if (network_event != WSA_INVALID_EVENT) WSACloseEvent(network_event);
    for (HANDLE h : {interrupt, read_ready, write_ready}) {
      if (h != nullptr) CloseHandle(h);
    }
  }

  // Makes the wake-ups of the connected sock.
  base::Status Arm();
  // Takes the reports behind a set network_event and passes them on.
  void CollectReports();

  SOCKET sock = INVALID_SOCKET;
  WSAEVENT network_event = WSA_INVALID_EVENT;
  HANDLE interrupt = nullptr;
  HANDLE read_ready = nullptr;   // set exactly while readable is true
  HANDLE write_ready = nullptr;  // set exactly while writable is true
  std::mutex mu;
  bool readable = false;       // guarded by mu: FD_READ or FD_CLOSE reported, not yet taken
  bool writable = false;       // guarded by mu: FD_WRITE or FD_CLOSE reported, not yet taken
  bool write_blocked = false;  // guarded by mu: a send would have blocked since the last FD_WRITE
};

namespace {

constexpr const char* kTimeout = "i/o timeout";
constexpr const char* kClosed = "use of closed network connection";

// Winsock is started once for the life of the process; 0 or its error code.
int StartWinsock() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

// Milliseconds left until the deadline: -1 for none, 0 when passed, at most
// 1,000,000 (a caller waiting longer waits again).
long MillisLeft(Deadline deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<long>(left);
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
    // getaddrinfo's codes are Winsock error codes here.
    std::string why = answer->rc == WSAHOST_NOT_FOUND ? "no such host" : OsErrorText(answer->rc);
    return base::Error("lookup " + host + ": " + why);
  }
  return answer->list;
}

// Starts a non-blocking connection to one address: the socket, with
// *connected telling whether it is done already, or the failure.
base::Result<SOCKET> StartOne(const addrinfo* ai, bool* connected) {
  SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::Error(OsErrorText(WSAGetLastError()));
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    return base::Error(OsErrorText(e));
  }
  *connected = connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0;
  if (!*connected && WSAGetLastError() != WSAEWOULDBLOCK) {
    int e = WSAGetLastError();
    closesocket(s);
    return base::Error(OsErrorText(e));
  }
  return s;
}

// Races connections to the addresses (connect_attempts.h) until one
// connects, all fail, or the deadline passes; the losers are closed.
// Returns the winner, the first failure, or "i/o timeout". A socket is
// writable once connected; a failed connect shows as an exception (WSAPoll
// misses failed connects on older Windows).
base::Result<SOCKET> ConnectFirst(const std::vector<const addrinfo*>& addresses, Deadline deadline) {
  std::vector<int> families;
  for (const addrinfo* ai : addresses) families.push_back(ai->ai_family);
  std::vector<size_t> order = InterleaveFamilies(families);
  // select() watches at most FD_SETSIZE sockets at once.
  if (order.size() > FD_SETSIZE) order.resize(FD_SETSIZE);

  AttemptPacer pacer(order.size());
  std::vector<SOCKET> running;
  std::optional<base::Error> first_failure;
  auto failed = [&](base::Error e) {
    if (!first_failure) first_failure = std::move(e);
    pacer.Failed();
  };
  auto close_running = [&] {
    for (SOCKET s : running) closesocket(s);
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
      auto s = StartOne(addresses[order[*n]], &connected);
      if (!s.ok()) {
        failed(s.error());
        continue;
      }
      if (connected) {
        close_running();
        return *s;
      }
      running.push_back(*s);
    }
    if (pacer.AllFailed()) return first_failure ? *first_failure : base::Error("no addresses");

    // Wait for an attempt to end, the next one to fall due, or the deadline.
    Deadline wake = deadline;
    if (std::optional<Clock::time_point> next = pacer.NextStart(); next && (!wake || *next < *wake)) wake = next;
    fd_set writable, broken;
    FD_ZERO(&writable);
    FD_ZERO(&broken);
    for (SOCKET s : running) {
      FD_SET(s, &writable);
      FD_SET(s, &broken);
    }
    long ms = MillisLeft(wake);
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
    int n = select(0, nullptr, &writable, &broken, ms < 0 ? nullptr : &tv);
    if (n == SOCKET_ERROR) {
      int e = WSAGetLastError();
      close_running();
      return base::Error("select: " + OsErrorText(e));
    }
    for (size_t i = 0; n > 0 && i < running.size();) {
      const SOCKET s = running[i];
      if (!FD_ISSET(s, &writable) && !FD_ISSET(s, &broken)) {
        ++i;
        continue;
      }
      int err = 0;
      int len = sizeof err;
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
      if (err == 0 && FD_ISSET(s, &broken)) err = WSAECONNREFUSED;
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
      if (err == 0) {
        close_running();
        return s;
      }
      closesocket(s);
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
base::Result<std::unique_ptr<Socket>> Socket::Adopt<SOCKET>(base::Result<SOCKET> sock, const std::string& where) {
  if (!sock.ok()) return base::Error(where + sock.error().text(), sock.error().code());
  BOOL one = TRUE;
  setsockopt(*sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  auto native = std::make_unique<Native>();
  native->sock = *sock;
  if (base::Status st = native->Arm(); !st.ok()) return base::Error(where + st.text());
  return std::unique_ptr<Socket>(new Socket(std::move(native)));
}

base::Result<std::unique_ptr<Socket>> Socket::Connect(const std::string& host, const std::string& port,
                                                      Deadline deadline) {
  std::string where = "dial tcp " + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port + ": ";
  if (int rc = StartWinsock(); rc != 0) return base::Error(where + OsErrorText(rc));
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
  if (int rc = StartWinsock(); rc != 0) return base::Error(where + OsErrorText(rc));
  std::vector<AddressList> lists;
  std::vector<const addrinfo*> addresses;
  for (const Endpoint& e : endpoints) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(e.ip.c_str(), e.port.c_str(), &hints, &res); rc != 0) {
      return base::Error(where + "lookup " + e.ip + ": " + OsErrorText(rc));
    }
    lists.emplace_back(res);
    addresses.push_back(res);
  }
  return Adopt(ConnectFirst(addresses, deadline), where);
}

base::Status Socket::Native::Arm() {
  network_event = WSACreateEvent();
  if (network_event == WSA_INVALID_EVENT) return base::Error(OsErrorText(WSAGetLastError()));
  for (HANDLE* h : {&interrupt, &read_ready, &write_ready}) {
    *h = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // manual reset, not set
    if (*h == nullptr) return base::Error(OsErrorText(LastErrorCode()));
  }
  if (WSAEventSelect(sock, network_event, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    return base::Error(OsErrorText(WSAGetLastError()));
  }
  return base::OkStatus();
}

void Socket::Native::CollectReports() {
  std::lock_guard lock(mu);
  WSANETWORKEVENTS reported{};
  long events = FD_READ | FD_WRITE | FD_CLOSE;  // on failure, wake both: the next call reports it
  if (WSAEnumNetworkEvents(sock, network_event, &reported) == 0) events = reported.lNetworkEvents;
  if ((events & (FD_READ | FD_CLOSE)) != 0 && !readable) {
    readable = true;
    SetEvent(read_ready);
  }
  if ((events & (FD_WRITE | FD_CLOSE)) != 0 && !writable) {
    writable = true;
    SetEvent(write_ready);
  }
}

Socket::Socket(std::unique_ptr<Native> native) : native_(std::move(native)) {}

Socket::~Socket() = default;

base::Result<long> Socket::ReceiveSome(char* buf, size_t n) {
  if (interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
  int r = recv(native_->sock, buf, n > INT_MAX ? INT_MAX : static_cast<int>(n), 0);
  if (r >= 0) return static_cast<long>(r);
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) return kWouldBlock;
  return base::Error("read: " + OsErrorText(e));
}

base::Result<long> Socket::SendSome(const char* buf, size_t n) {
  if (interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
  int r = send(native_->sock, buf, n > INT_MAX ? INT_MAX : static_cast<int>(n), 0);
  if (r >= 0) return static_cast<long>(r);
  int e = WSAGetLastError();
  if (e == WSAEWOULDBLOCK) {
    std::lock_guard lock(native_->mu);
    native_->write_blocked = true;
    return kWouldBlock;
  }
  return base::Error("write: " + OsErrorText(e));
}

base::Status Socket::Wait(Direction direction, Deadline deadline) {
  Native& n = *native_;
  const bool read = direction == Direction::kRead;
  for (;;) {
    if (interrupted_.load(std::memory_order_acquire)) return base::Error(kClosed, base::ErrorCode::kClosed);
    {
      std::lock_guard lock(n.mu);
      if (read && n.readable) {
        n.readable = false;
        ResetEvent(n.read_ready);
        return base::OkStatus();
      }
      // FD_WRITE is reported only after a send would have blocked, so only
      // then is there anything to wait for.
      if (!read && !n.write_blocked) return base::OkStatus();
      if (!read && n.writable) {
        n.writable = false;
        n.write_blocked = false;
        ResetEvent(n.write_ready);
        return base::OkStatus();
      }
    }
    const long ms = MillisLeft(deadline);
    if (ms == 0) return base::Error(kTimeout, base::ErrorCode::kTimeout);
    // The interrupt first: of several set events the lowest index wins.
    HANDLE handles[3] = {n.interrupt, n.network_event, read ? n.read_ready : n.write_ready};
    DWORD w = WaitForMultipleObjects(3, handles, FALSE, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    if (w == WAIT_OBJECT_0) return base::Error(kClosed, base::ErrorCode::kClosed);
    if (w == WAIT_OBJECT_0 + 1) n.CollectReports();
    else if (w == WAIT_FAILED) return base::Error("wait: " + OsErrorText(LastErrorCode()));
    // A set ready event, or a time-out (checked at the top): look again.
  }
}

void Socket::Interrupt() {
  interrupted_.store(true, std::memory_order_release);
  SetEvent(native_->interrupt);
  shutdown(native_->sock, SD_BOTH);
}

}  // namespace platform

namespace platform {

RawSocket OpenRawSocket(int family, int type, int protocol) {
  if (StartWinsock() != 0) return kBadRawSocket;
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kBadRawSocket : static_cast<RawSocket>(s);
}

int CloseRawSocket(RawSocket s) { return closesocket(static_cast<SOCKET>(s)); }

bool RawSocketConnected(RawSocket s) {
  sockaddr_storage peer{};
  int len = sizeof peer;
  return getpeername(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

}  // namespace platform
