// The notify protocol (platform/service_manager.h): what the environment
// means, the socket addresses it names, and, on POSIX systems, the
// datagrams as a service manager receives them on a socket of the test's
// own.
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "test_os.h"

#if !defined(_WIN32)
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#endif

namespace {

using platform::ServiceManager;
using platform::ServiceManagerEnvironment;
using std::chrono::microseconds;

// Stands in for the process's own id, so the rows can match it ("4242") or miss it ("4243")
// whatever id the test really runs under.
constexpr long kPid = 4242;

// A watchdog period counts only if there is a socket to send to, the process id is absent or equal
// to kPid, and the period is a plain positive number. A bad period or another process's id turns
// off the watchdog alone: listening() stays true in those rows.
TEST(ServiceManagerTest, Environment) {
  const std::optional<std::string> none;
  struct Row {
    const char* what;
    // Socket, period in microseconds and process id, in that order, as raw text; "3000000" is
    // three seconds. The last two rows' periods are 2^64 and 2^63, the latter one more than a
    // signed 64-bit count can hold.
    ServiceManagerEnvironment env;
    bool listening;
    std::optional<microseconds> watchdog;
  } rows[] = {
      {"nothing set", {none, none, none}, false, std::nullopt},
      {"an empty socket", {"", "3000000", none}, false, std::nullopt},
      {"a socket, no watchdog", {"/run/systemd/notify", none, none}, true, std::nullopt},
      {"a watchdog without a socket to send to", {none, "3000000", none}, false, std::nullopt},
      {"a watchdog for any process", {"/run/systemd/notify", "3000000", none}, true, microseconds(3000000)},
      {"a watchdog for this process", {"@notify", "180000000", "4242"}, true, microseconds(180000000)},
      {"a watchdog for another process", {"/run/systemd/notify", "3000000", "4243"}, true, std::nullopt},
      {"a watchdog for an unreadable process id", {"/run/systemd/notify", "3000000", "pid"}, true, std::nullopt},
      {"a zero period", {"/run/systemd/notify", "0", none}, true, std::nullopt},
      {"a negative period", {"/run/systemd/notify", "-5", none}, true, std::nullopt},
      {"a period with a tail", {"/run/systemd/notify", "30s", none}, true, std::nullopt},
      {"a period with a blank", {"/run/systemd/notify", " 30", none}, true, std::nullopt},
      {"a period beyond 64 bits", {"/run/systemd/notify", "18446744073709551616", none}, true, std::nullopt},
      {"a period beyond a signed 64-bit count", {"/run/systemd/notify", "9223372036854775808", none}, true,
       std::nullopt},
  };
  for (const Row& r : rows) {
    ServiceManager m(r.env, kPid);
    EXPECT_EQ(m.listening(), r.listening) << r.what;
    EXPECT_EQ(m.watchdog_period(), r.watchdog) << r.what;
  }
}

TEST(ServiceManagerTest, SocketAddresses) {
  const std::string path_max = "/" + std::string(106, 'p');       // 107 bytes and the zero: 108
  const std::string abstract_max = "@" + std::string(107, 'a');   // the zero byte and 107: 108
  // The address form has the same length as the text form: the leading "@" becomes a zero byte and
  // the rest stays as it is.
  std::string abstract_max_address = abstract_max;
  abstract_max_address[0] = '\0';
  struct Row {
    const char* what;
    // The text as NOTIFY_SOCKET would give it. An abstract address begins with a zero byte, so its
    // row builds the expected string with an explicit length: 1 + 34 = 35 bytes. Without that
    // length the string would end up empty.
    std::string text;
    std::optional<std::string> address;  // none: the error
    std::string error;
  } rows[] = {
      {"a path", "/run/systemd/notify", "/run/systemd/notify", ""},
      {"an abstract name", "@/org/freedesktop/systemd1/notify/1", std::string("\0/org/freedesktop/systemd1/notify/1", 35),
       ""},
      {"the longest path", path_max, path_max, ""},
      {"a path too long", path_max + "p", std::nullopt,
       "notify socket " + path_max + "p: longer than a socket address allows"},
      {"the longest abstract name", abstract_max, abstract_max_address, ""},
      {"an abstract name too long", abstract_max + "a", std::nullopt,
       "notify socket " + abstract_max + "a: longer than a socket address allows"},
      {"a relative path", "run/notify", std::nullopt, "notify socket run/notify: not an absolute path or @name"},
      {"an empty abstract name", "@", std::nullopt, "notify socket @: not an absolute path or @name"},
      // Newer service managers also offer virtual machine sockets.
      {"a vsock address", "vsock:2:1234", std::nullopt, "notify socket vsock:2:1234: not an absolute path or @name"},
  };
  for (const Row& r : rows) {
    base::Result<std::string> got = platform::NotifySocketAddress(r.text);
    if (r.address) {
      // Must stop the test here, since the next line dereferences the result.
      ASSERT_TRUE(got.ok()) << r.what << ": " << got.error().text();
      EXPECT_EQ(*got, *r.address) << r.what;
    } else {
      ASSERT_FALSE(got.ok()) << r.what;
      EXPECT_EQ(got.error().text(), r.error) << r.what;
    }
  }
}

#if defined(_WIN32)

// Both variables hold values that would turn on notifications and the watchdog elsewhere; here
// neither may have an effect.
TEST(ServiceManagerTest, WindowsNeverSendsWhateverTheEnvironmentHolds) {
  testsupport::SetEnv("NOTIFY_SOCKET", "@replybot-test");
  testsupport::SetEnv("WATCHDOG_USEC", "3000000");
  ServiceManager m = ServiceManager::OfThisProcess();
  testsupport::UnsetEnv("NOTIFY_SOCKET");
  testsupport::UnsetEnv("WATCHDOG_USEC");
  EXPECT_FALSE(m.listening());
  EXPECT_EQ(m.watchdog_period(), std::nullopt);
}

#else

// A datagram socket bound as a service manager binds its own: at a path in
// a fresh folder, or at an abstract name.
class ManagerSocket {
 public:
  // A failure at any step leaves bound_ false instead of throwing, so a test must assert bound()
  // before it relies on the socket.
  explicit ManagerSocket(bool abstract) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (abstract) {
      // The process id keeps test processes running at the same time from claiming the same
      // abstract name.
      name_ = "@replybot-notify-test-" + std::to_string(getpid());
    } else {
      dir_ = testsupport::MakeTempDir("notify");
      name_ = dir_ + "/notify";
    }
    // The same translation that the sender uses, so both ends agree on the bytes of the address.
    base::Result<std::string> address = platform::NotifySocketAddress(name_);
    if (fd_ < 0 || !address.ok()) return;
    // Zero-filled, so the byte after a copied path is already its terminating zero.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, address->data(), address->size());
    // A path's length includes its terminating zero, so "/run/systemd/notify" counts 19 + 1 bytes.
    // An abstract name is all the bytes within the length given; one zero more would make it a
    // different name that the sender never reaches.
    const size_t zero = abstract ? 0 : 1;
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address->size() + zero)) == 0;
  }
  // Closing does not delete a path socket's file, so the folder is removed too. An abstract name
  // disappears with its socket and has no folder.
  ~ManagerSocket() {
    if (fd_ >= 0) close(fd_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next datagram, waiting up to 20 s; none after that.
  std::optional<std::string> Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return std::nullopt;
    char buf[4096];
    // One call takes one whole datagram, so two notifications can never be read as one text.
    // Anything past the buffer's 4096 bytes would be cut off.
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // Whether a datagram is waiting.
  bool Pending() {
    // A zero timeout only looks: it returns at once and leaves the datagram in the queue for
    // Next().
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  std::string dir_;
  std::string name_;
  bool bound_ = false;
};

ServiceManager ManagerAt(const std::string& socket) { return ServiceManager({socket, std::nullopt, std::nullopt}, kPid); }

// Reading back after every send ties each text to its own datagram, and the final Pending() shows
// that nothing extra was sent.
TEST(ServiceManagerTest, EachNotificationIsOneDatagram) {
  for (bool abstract : {false, true}) {
    const char* what = abstract ? "abstract name" : "path";
    ManagerSocket manager(abstract);
    ASSERT_TRUE(manager.bound()) << what;
    ServiceManager m = ManagerAt(manager.name());
    ASSERT_TRUE(m.listening()) << what;
    // The last text holds two assignments separated by a newline, which must arrive together.
    for (const char* state : {"READY=1", "WATCHDOG=1", "STOPPING=1\nSTATUS=stopping"}) {
      base::Status sent = m.Notify(state);
      ASSERT_TRUE(sent.ok()) << what << ": " << sent.text();
      EXPECT_EQ(manager.Next(), std::optional<std::string>(state)) << what;
    }
    EXPECT_FALSE(manager.Pending()) << what;
  }
}

TEST(ServiceManagerTest, TheEnvironmentOfThisProcess) {
  ManagerSocket manager(false);
  ASSERT_TRUE(manager.bound());
  testsupport::SetEnv("NOTIFY_SOCKET", manager.name());
  testsupport::SetEnv("WATCHDOG_USEC", "3000000");
  testsupport::SetEnv("WATCHDOG_PID", std::to_string(getpid()));
  ServiceManager m = ServiceManager::OfThisProcess();
  // Removed before the first Notify, which shows that the manager keeps what it read when it was
  // made. It also lets the checks at the end see an environment without a socket.
  testsupport::UnsetEnv("NOTIFY_SOCKET");
  testsupport::UnsetEnv("WATCHDOG_USEC");
  testsupport::UnsetEnv("WATCHDOG_PID");
  EXPECT_EQ(m.watchdog_period(), std::optional<microseconds>(3000000));
  ASSERT_TRUE(m.Notify("WATCHDOG=1").ok());
  EXPECT_EQ(manager.Next(), std::optional<std::string>("WATCHDOG=1"));

  EXPECT_FALSE(ServiceManager::OfThisProcess().listening()) << "without NOTIFY_SOCKET";
  EXPECT_TRUE(ServiceManager::OfThisProcess().Notify("READY=1").ok()) << "nothing to send to is no error";
}

// Each error appears when Notify is called, and its text names the socket as configured, followed
// by the cause.
TEST(ServiceManagerTest, Failures) {
  const std::string dir = testsupport::MakeTempDir("notify");
  // A manager that went away leaves its socket file behind.
  const std::string gone = dir + "/gone";
  {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, gone.c_str(), gone.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Closes the socket but leaves its file, so a later send finds the path with nobody behind it:
    // refused, not missing.
    close(fd);
  }
  std::ofstream(dir + "/file") << "not a socket";
  const std::string nobody = "@replybot-notify-test-none-" + std::to_string(getpid());
  struct Row {
    const char* what;
    std::string socket;
    std::string error;
  } rows[] = {
      {"no such file", dir + "/none", "notify socket " + dir + "/none: No such file or directory"},
      {"the socket of a manager that went away", gone, "notify socket " + gone + ": Connection refused"},
      {"a file that is no socket", dir + "/file", "notify socket " + dir + "/file: Connection refused"},
      {"nobody at the abstract name", nobody, "notify socket " + nobody + ": Connection refused"},
      {"not an address", "notify", "notify socket notify: not an absolute path or @name"},
  };
  for (const Row& r : rows) {
    base::Status sent = ManagerAt(r.socket).Notify("READY=1");
    ASSERT_FALSE(sent.ok()) << r.what;
    EXPECT_EQ(sent.text(), r.error) << r.what;
  }
  std::filesystem::remove_all(dir);
}

// A manager that stops reading fills its socket's queue (a few datagrams on
// Linux: net.unix.max_dgram_qlen); a notification then fails at once.
TEST(ServiceManagerTest, AManagerThatDoesNotReadMakesNotificationsFailNotWait) {
  ManagerSocket manager(true);
  ASSERT_TRUE(manager.bound());
  ServiceManager m = ManagerAt(manager.name());
  base::Status sent;
  int n = 0;
  // Starts because a default Status is ok, and ends at the first failure. The bound keeps the test
  // finite if no send ever fails.
  for (; n < 100000 && sent.ok(); ++n) sent = m.Notify("WATCHDOG=1");
  ASSERT_FALSE(sent.ok()) << "every one of " << n << " notifications was taken";
  EXPECT_EQ(sent.text(), "notify socket " + manager.name() + ": Resource temporarily unavailable");
  // The failed send did not disturb the queue: the datagrams accepted earlier can still be read.
  EXPECT_EQ(manager.Next(), std::optional<std::string>("WATCHDOG=1"));
}

#endif

}  // namespace
