// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <climits>
#include <cstring>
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

const int kNoSuchHostCode = WSAHOST_NOT_FOUND;

using sys::kClosed;
using sys::kTimeout;
using sys::MillisLeft;

// The primitives of socket_primitives.h, over Winsock.
namespace sys {

int StartSockets() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

LookupAnswer LookupTcp(const std::string& host, const std::string& port, bool numeric_only) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (numeric_only ? AI_NUMERICHOST : AI_ADDRCONFIG);
  addrinfo* list = nullptr;
  LookupAnswer answer;
  // getaddrinfo's codes are Winsock error codes here.
  answer.code = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (answer.code != 0) return answer;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(ai->ai_addr);
    answer.addresses.push_back({ai->ai_family, ai->ai_socktype, ai->ai_protocol,
                                std::vector<unsigned char>(bytes, bytes + ai->ai_addrlen)});
  }
  freeaddrinfo(list);
  return answer;
}

bool IsNoSuchHost(int code) { return code == WSAHOST_NOT_FOUND || code == WSANO_DATA; }

std::string ResolverErrorText(int code, int /*system_error*/) { return OsErrorText(code); }

int LastSocketError() { return WSAGetLastError(); }

RawSocket OpenNonBlocking(const Address& address) {
  SOCKET s = WSASocketW(address.family, address.socktype, address.protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kBadRawSocket;
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    int e = WSAGetLastError();
    closesocket(s);
    WSASetLastError(e);
    return kBadRawSocket;
  }
  return static_cast<RawSocket>(s);
}

int StartConnect(RawSocket s, const Address& address) {
  sockaddr_storage to{};
  if (address.sockaddr.size() > sizeof to) return WSAEINVAL;
  std::memcpy(&to, address.sockaddr.data(), address.sockaddr.size());
  if (connect(static_cast<SOCKET>(s), reinterpret_cast<const sockaddr*>(&to), static_cast<int>(address.sockaddr.size())) ==
      0) {
    return 0;
  }
  const int e = WSAGetLastError();
  return e == WSAEWOULDBLOCK ? kConnectPending : e;
}

// select() watches at most FD_SETSIZE sockets at once.
size_t MaxConnecting() { return FD_SETSIZE; }

// A socket is writable once connected; a failed connect shows as an
// exception (WSAPoll misses failed connects on older Windows).
base::Result<std::vector<ConnectOutcome>> WaitForConnects(const std::vector<RawSocket>& connecting, Deadline wake) {
  fd_set writable, broken;
  FD_ZERO(&writable);
  FD_ZERO(&broken);
  for (RawSocket s : connecting) {
    FD_SET(static_cast<SOCKET>(s), &writable);
    FD_SET(static_cast<SOCKET>(s), &broken);
  }
  const int ms = MillisLeft(wake);
  timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
  if (select(0, nullptr, &writable, &broken, ms < 0 ? nullptr : &tv) == SOCKET_ERROR) {
    return base::Error("select: " + OsErrorText(WSAGetLastError()));
  }
  std::vector<ConnectOutcome> ended;
  for (size_t i = 0; i < connecting.size(); ++i) {
    const SOCKET s = static_cast<SOCKET>(connecting[i]);
    if (!FD_ISSET(s, &writable) && !FD_ISSET(s, &broken)) continue;
    int err = 0;
    int len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) err = WSAGetLastError();
    if (err == 0 && FD_ISSET(s, &broken)) err = WSAECONNREFUSED;
    ended.push_back({i, err});
  }
  return ended;
}

}  // namespace sys

base::Result<std::unique_ptr<Socket>> Socket::Adopt(RawSocket connected) {
  BOOL one = TRUE;
  setsockopt(static_cast<SOCKET>(connected), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  auto native = std::make_unique<Native>();
  native->sock = static_cast<SOCKET>(connected);  // closed with native on failure
  if (base::Status st = native->Arm(); !st.ok()) return st.error();
  return std::unique_ptr<Socket>(new Socket(std::move(native)));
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

RawSocket Socket::Raw() const { return static_cast<RawSocket>(native_->sock); }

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
    const int ms = MillisLeft(deadline);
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

int CloseRawSocket(RawSocket s) { return closesocket(static_cast<SOCKET>(s)); }

std::optional<std::vector<unsigned char>> ParseIpLiteral(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 16);
  return std::nullopt;
}

}  // namespace platform
