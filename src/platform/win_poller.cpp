// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "platform/os_error.h"
#include "platform/poller.h"
#include "platform/socket_primitives.h"

namespace platform {

// The wake-up is a connected pair of loopback sockets: Wake sends a byte on
// one, Wait watches the other beside the sockets and empties it. (WSAPoll
// is not ended by closing or shutting down a socket from another thread,
// under Wine not at all; a byte that arrives always ends it.)
struct Poller::Native {
  ~Native() {
    if (wake_read != INVALID_SOCKET) closesocket(wake_read);
    if (wake_write != INVALID_SOCKET) closesocket(wake_write);
  }
  SOCKET wake_read = INVALID_SOCKET;
  SOCKET wake_write = INVALID_SOCKET;
  std::vector<WSAPOLLFD> polled;  // Wait's own, kept between waits
};

namespace {

// A connected pair on 127.0.0.1, both ends non-blocking, made through a
// listener of its own that is closed again at once.
base::Status MakePair(SOCKET& reader, SOCKET& writer) {
  auto fail = [](SOCKET listener) {
    const int e = WSAGetLastError();
    if (listener != INVALID_SOCKET) closesocket(listener);
    return base::Error(OsErrorText(e));
  };
  SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return fail(listener);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return fail(listener);
  }
  writer = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (writer == INVALID_SOCKET || connect(writer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return fail(listener);
  }
  reader = accept(listener, nullptr, nullptr);
  if (reader == INVALID_SOCKET) return fail(listener);
  closesocket(listener);
  u_long non_blocking = 1;
  BOOL one = TRUE;
  if (ioctlsocket(reader, FIONBIO, &non_blocking) != 0 || ioctlsocket(writer, FIONBIO, &non_blocking) != 0 ||
      setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
    return fail(INVALID_SOCKET);
  }
  return base::OkStatus();
}

}  // namespace

base::Result<std::unique_ptr<Poller>> Poller::New() {
  if (int rc = sys::StartSockets(); rc != 0) return base::Error(OsErrorText(rc));
  auto native = std::make_unique<Native>();
  if (base::Status made = MakePair(native->wake_read, native->wake_write); !made.ok()) return made.error();
  return std::unique_ptr<Poller>(new Poller(std::move(native)));
}

Poller::Poller(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Poller::~Poller() = default;

base::Status Poller::Wait(const std::vector<Watch>& watches, Deadline deadline, std::vector<Ready>& ready) {
  ready.clear();
  std::vector<WSAPOLLFD>& polled = native_->polled;
  polled.clear();
  polled.push_back({native_->wake_read, POLLRDNORM, 0});
  for (const Watch& w : watches) {
    // WSAPoll refuses a descriptor that asks for nothing; one that only
    // waits to be written still learns of a failure through POLLERR.
    const short events = static_cast<short>((w.read ? POLLRDNORM : 0) | (w.write ? POLLWRNORM : 0));
    polled.push_back({static_cast<SOCKET>(w.socket->Raw()), events, 0});
  }
  const int n = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), sys::MillisLeft(deadline));
  if (n == SOCKET_ERROR) return base::Error("poll: " + OsErrorText(WSAGetLastError()));
  if (polled[0].revents != 0) {
    char drain[64];
    while (recv(native_->wake_read, drain, sizeof drain, 0) > 0) {
    }
  }
  for (size_t i = 1; i < polled.size(); ++i) {
    const short r = polled[i].revents;
    if (r == 0) continue;
    const bool broken = (r & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    const Watch& w = watches[i - 1];
    Ready entry{i - 1, w.read && (broken || (r & POLLRDNORM) != 0), w.write && (broken || (r & POLLWRNORM) != 0)};
    if (entry.read || entry.write) ready.push_back(entry);
  }
  return base::OkStatus();
}

void Poller::Wake() {
  char b = 1;
  // Non-blocking: once the pair holds a byte, the next Wait ends anyway.
  send(native_->wake_write, &b, 1, 0);
}

}  // namespace platform
