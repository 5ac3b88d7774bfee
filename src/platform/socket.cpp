// Connecting, written once for every system over the primitives of
// socket_primitives.h: name lookup with a deadline, the address race of
// connect_attempts.h, and the error texts.
#include "platform/socket.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/call_with_deadline.h"
#include "platform/connect_attempts.h"
#include "platform/lookup_error.h"
#include "platform/os_error.h"
#include "platform/socket_primitives.h"

namespace platform {

using sys::Address;

namespace sys {

int MillisLeft(Deadline deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

}  // namespace sys

namespace {

base::Result<std::vector<Address>> Resolve(const std::string& host, const std::string& port, Deadline deadline) {
  // Literal addresses need no lookup and no thread.
  sys::LookupAnswer literal = sys::LookupTcp(host, port, /*numeric_only=*/true);
  if (literal.code == 0) return std::move(literal.addresses);

  // The system's lookup cannot be interrupted: one that must honour a
  // deadline runs on a thread of its own.
  std::optional<sys::LookupAnswer> answer = CallWithDeadline<sys::LookupAnswer>(
      [host, port] { return sys::LookupTcp(host, port, /*numeric_only=*/false); }, deadline);
  if (!answer) return base::Error("lookup " + host + ": " + sys::kTimeout, base::ErrorCode::kTimeout);
  if (answer->code != 0) return base::Error(LookupErrorText(host, answer->code, answer->system_error));
  return std::move(answer->addresses);
}

// Races connections to the addresses (connect_attempts.h) until one
// connects, all fail, or the deadline passes; the losers are closed.
// Returns the winner, the first failure, or "i/o timeout".
base::Result<RawSocket> ConnectFirst(const std::vector<Address>& addresses, Deadline deadline) {
  std::vector<int> families;
  for (const Address& a : addresses) families.push_back(a.family);
  std::vector<size_t> order = InterleaveFamilies(families);
  if (order.size() > sys::MaxConnecting()) order.resize(sys::MaxConnecting());

  AttemptPacer pacer(order.size());
  std::vector<RawSocket> running;
  std::optional<base::Error> first_failure;
  auto failed = [&](int code) {
    if (!first_failure) first_failure = base::Error(OsErrorText(code));
    pacer.Failed();
  };
  auto close_running = [&] {
    for (RawSocket s : running) CloseRawSocket(s);
    running.clear();
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      close_running();
      return base::Error(sys::kTimeout, base::ErrorCode::kTimeout);
    }
    while (std::optional<size_t> n = pacer.Due(now)) {
      const Address& address = addresses[order[*n]];
      const RawSocket s = sys::OpenNonBlocking(address);
      if (s == kBadRawSocket) {
        failed(sys::LastSocketError());
        continue;
      }
      const int rc = sys::StartConnect(s, address);
      if (rc == 0) {
        close_running();
        return s;
      }
      if (rc != sys::kConnectPending) {
        CloseRawSocket(s);
        failed(rc);
        continue;
      }
      running.push_back(s);
    }
    if (pacer.AllFailed()) return first_failure ? *first_failure : base::Error("no addresses");

    // Wait for an attempt to end, the next one to fall due, or the deadline.
    Deadline wake = deadline;
    if (std::optional<Clock::time_point> next = pacer.NextStart(); next && (!wake || *next < *wake)) wake = next;
    auto ended = sys::WaitForConnects(running, wake);
    if (!ended.ok()) {
      close_running();
      return ended.error();
    }
    // The attempts that ended leave the race; the first to connect wins.
    std::vector<RawSocket> still_running;
    std::optional<RawSocket> winner;
    size_t next = 0;  // into *ended, which is in running's order
    for (size_t i = 0; i < running.size(); ++i) {
      if (next == ended->size() || (*ended)[next].index != i) {
        still_running.push_back(running[i]);
        continue;
      }
      const int error = (*ended)[next++].error;
      if (error == 0 && !winner) {
        winner = running[i];
        continue;
      }
      CloseRawSocket(running[i]);
      if (error != 0) failed(error);
    }
    running = std::move(still_running);
    if (winner) {
      close_running();
      return *winner;
    }
  }
}

std::string HostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

base::Result<std::unique_ptr<Socket>> Socket::Finish(base::Result<RawSocket> connected, const std::string& where) {
  if (!connected.ok()) return base::Error(where + connected.error().text(), connected.error().code());
  auto sock = Adopt(*connected);
  if (!sock.ok()) return base::Error(where + sock.error().text(), sock.error().code());
  return sock;
}

base::Result<std::unique_ptr<Socket>> Socket::Connect(const std::string& host, const std::string& port,
                                                      Deadline deadline) {
  const std::string where = "dial tcp " + HostPort(host, port) + ": ";
  if (int rc = sys::StartSockets(); rc != 0) return base::Error(where + OsErrorText(rc));
  auto addresses = Resolve(host, port, deadline);
  if (!addresses.ok()) return base::Error(where + addresses.error().text(), addresses.error().code());
  return Finish(ConnectFirst(*addresses, deadline), where);
}

base::Result<std::unique_ptr<Socket>> Socket::ConnectAny(const std::string& label, const std::vector<Endpoint>& endpoints,
                                                         Deadline deadline) {
  const std::string where = "dial tcp " + label + ": ";
  if (int rc = sys::StartSockets(); rc != 0) return base::Error(where + OsErrorText(rc));
  std::vector<Address> addresses;
  for (const Endpoint& e : endpoints) {
    sys::LookupAnswer answer = sys::LookupTcp(e.ip, e.port, /*numeric_only=*/true);
    // Not LookupErrorText: a name given here is not a literal address,
    // which says nothing about whether it exists.
    if (answer.code != 0) {
      return base::Error(where + "lookup " + e.ip + ": " + sys::ResolverErrorText(answer.code, answer.system_error));
    }
    // A literal address gives one answer for TCP.
    if (!answer.addresses.empty()) addresses.push_back(std::move(answer.addresses.front()));
  }
  return Finish(ConnectFirst(addresses, deadline), where);
}

base::Status LookUp(const std::string& host, Deadline deadline) {
  base::Result<std::vector<Address>> addresses = Resolve(host, "443", deadline);
  if (!addresses.ok()) return addresses.error();
  return base::OkStatus();
}

}  // namespace platform
