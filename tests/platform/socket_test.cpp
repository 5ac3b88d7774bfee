#include "platform/socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

int ListenOn127(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Starts a non-blocking connection to 127.0.0.1:port.
int StartConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}
// Whether a started connection completes within `wait`.
bool Connects(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  return poll(&p, 1, static_cast<int>(wait.count())) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
         err == 0;
}

// An address on 127.0.0.1 that never answers, like one behind a route that
// drops packets: a listener whose backlog is full of connections nobody
// accepts, so the system drops further connection requests unanswered.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    listen_fd_ = ListenOn127(0, &port_);
    // Fill the backlog until a connection attempt goes unanswered (how many
    // fit in "0" depends on the system).
    for (int i = 0; i < 16; ++i) {
      int fd = StartConnect(port_);
      if (!Connects(fd, 300ms)) {
        close(fd);
        return;
      }
      fillers_.push_back(fd);
    }
    ADD_FAILURE() << "the listener's backlog never filled";
  }
  ~SilentEndpoint() {
    for (int fd : fillers_) close(fd);
    close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A listener that accepts; Accepted() takes the connection made to it.
class LiveEndpoint {
 public:
  LiveEndpoint() { listen_fd_ = ListenOn127(8, &port_); }
  ~LiveEndpoint() { close(listen_fd_); }
  int port() const { return port_; }
  bool Accepted() {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 10'000) != 1) return false;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens: connecting is refused.
int RefusingPort() {
  int port = 0;
  close(ListenOn127(1, &port));
  return port;
}

TEST(SocketConnect, EveryAddressGetsItsChance) {
  enum Kind { kSilent, kLive, kRefused };
  struct Case {
    const char* name;
    std::vector<Kind> endpoints;
    std::chrono::milliseconds limit;
    std::optional<std::string> error;  // none: connects to the live endpoint
  } cases[] = {
      {"a silent first address leaves room for the next", {kSilent, kLive}, 20s, std::nullopt},
      {"two silent addresses before the live one", {kSilent, kSilent, kLive}, 20s, std::nullopt},
      {"a refused first address hands on at once", {kRefused, kLive}, 20s, std::nullopt},
      {"a live first address wins", {kLive, kSilent}, 20s, std::nullopt},
      {"every address refuses", {kRefused, kRefused}, 20s, OsErrorText(ECONNREFUSED)},
      {"no address answers within the limit", {kSilent, kSilent}, 1s, "i/o timeout"},
  };
  for (const Case& c : cases) {
    SilentEndpoint silent;
    LiveEndpoint live;
    std::vector<Socket::Endpoint> endpoints;
    for (Kind k : c.endpoints) {
      int port = k == kSilent ? silent.port() : k == kLive ? live.port() : RefusingPort();
      endpoints.push_back({"127.0.0.1", std::to_string(port)});
    }
    auto sock = Socket::ConnectAny("test:1", endpoints, Clock::now() + c.limit);
    if (!c.error) {
      ASSERT_TRUE(sock.ok()) << c.name << ": " << sock.error().text();
      EXPECT_TRUE(live.Accepted()) << c.name;
    } else {
      ASSERT_FALSE(sock.ok()) << c.name;
      EXPECT_EQ(sock.error().text(), "dial tcp test:1: " + *c.error) << c.name;
      EXPECT_EQ(sock.error().Is(base::ErrorCode::kTimeout), *c.error == "i/o timeout") << c.name;
    }
  }
}

}  // namespace
}  // namespace platform
