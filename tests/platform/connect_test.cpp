// Connecting through the system's own sockets, on every system: the lookup,
// the address race and their error texts are written once over a few
// primitives per system, and these cases reach each primitive.
// (socket_test.cpp adds addresses that never answer, a POSIX matter.)
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "test_os.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1; Accepted() takes one connection made to it.
class LiveEndpoint {
 public:
  LiveEndpoint() { fd_ = testsupport::ListenLoopback(&port_); }
  ~LiveEndpoint() { testsupport::CloseSocket(fd_); }
  std::string port() const { return std::to_string(port_); }
  bool Accepted() {
    bool ready = false;
    if (!testsupport::WaitReadable(&fd_, &ready, 1, 10'000)) return false;
    int fd = testsupport::AcceptOn(fd_);
    if (fd >= 0) testsupport::CloseSocket(fd);
    return fd >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(SocketConnect, RefusedAddressesHandOn) {
  struct Case {
    const char* name;
    std::vector<bool> live;  // per address: a listener, or a port where nothing listens
    bool connects;
  } cases[] = {
      {"a refused first address hands on to the next", {false, true}, true},
      {"a live first address wins", {true, false}, true},
      {"every address refuses", {false, false}, false},
  };
  for (const Case& c : cases) {
    LiveEndpoint live;
    const testsupport::RefusingPort refusing;
    std::vector<Socket::Endpoint> endpoints;
    for (bool l : c.live) {
      endpoints.push_back({"127.0.0.1", l ? live.port() : std::to_string(refusing.port())});
    }
    auto sock = Socket::ConnectAny("test:1", endpoints, Clock::now() + 20s);
    if (c.connects) {
      ASSERT_TRUE(sock.ok()) << c.name << ": " << sock.error().text();
      EXPECT_TRUE(live.Accepted()) << c.name;
      continue;
    }
    ASSERT_FALSE(sock.ok()) << c.name;
    // The system's text for a refused connection, which Wine words its own way.
    const std::string prefix = "dial tcp test:1: ";
    EXPECT_EQ(sock.error().text().rfind(prefix, 0), 0u) << c.name << ": " << sock.error().text();
    EXPECT_GT(sock.error().text().size(), prefix.size()) << c.name;
    EXPECT_FALSE(sock.error().Is(base::ErrorCode::kTimeout)) << c.name << ": " << sock.error().text();
  }
}

TEST(SocketConnect, NamesAndLimits) {
  LiveEndpoint live;
  {
    // A name, not a literal: the lookup runs on a thread of its own under
    // the deadline. localhost comes from the hosts file, not a name server.
    auto sock = Socket::Connect("localhost", live.port(), Clock::now() + 20s);
    ASSERT_TRUE(sock.ok()) << sock.error().text();
    EXPECT_TRUE(live.Accepted());
  }
  {
    auto sock = Socket::Connect("127.0.0.1", live.port(), Clock::now() - 1s);
    ASSERT_FALSE(sock.ok());
    EXPECT_EQ(sock.error().text(), "dial tcp 127.0.0.1:" + live.port() + ": i/o timeout");
    EXPECT_TRUE(sock.error().Is(base::ErrorCode::kTimeout));
  }
  {
    // A name given where a literal address belongs is not a name that does
    // not exist: the resolver's own text, never "no such host".
    auto sock = Socket::ConnectAny("test:1", {{"localhost", live.port()}}, Clock::now() + 20s);
    ASSERT_FALSE(sock.ok());
    const std::string prefix = "dial tcp test:1: lookup localhost: ";
    EXPECT_EQ(sock.error().text().rfind(prefix, 0), 0u) << sock.error().text();
    EXPECT_NE(sock.error().text(), prefix + "no such host");
  }
}

}  // namespace
}  // namespace platform
