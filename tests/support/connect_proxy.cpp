/*
 * Relays raw bytes between a client that sent CONNECT and a local upstream socket. The listener
 * runs Tunnel for an accepted socket; it reads the request head, records the target under mu_,
 * picks a port and then copies both ways until one side ends. The destructor stops the listener
 * first, while the members its threads use still exist.
 */
#include "connect_proxy.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "test_os.h"

namespace testsupport {

ConnectProxy::ConnectProxy(int route_port)
    : route_port_(route_port), listener_([this](int fd, int) { Tunnel(fd); }) {}

ConnectProxy::~ConnectProxy() { listener_.Stop(); }

std::vector<std::string> ConnectProxy::targets() {
  std::lock_guard<std::mutex> l(mu_);
  return targets_;
}

void ConnectProxy::Tunnel(int client) {
  // The request head, byte by byte so nothing after it is swallowed.
  std::string head;
  char c;
  while (head.size() < 8192 && head.find("\r\n\r\n") == std::string::npos) {
    if (ReceiveSome(client, &c, 1) != 1) return;
    head.push_back(c);
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  if (line.rfind("CONNECT ", 0) != 0) {
    SendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const std::string target = line.substr(8, line.find(' ', 8) - 8);
  {
    std::lock_guard<std::mutex> l(mu_);
    targets_.push_back(target);
  }
  int port = route_port_;
  if (port == 0 && target.rfind("127.0.0.1:", 0) == 0) port = std::atoi(target.c_str() + 10);
  int upstream = -1;
  if (port > 0) {
    upstream = ConnectLoopback(port);
    if (upstream >= 0) listener_.Adopt(upstream);
  }
  if (upstream < 0) {
    const char kBad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    SendAll(client, std::string_view(kBad, sizeof kBad - 1));
    return;
  }
  const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!SendAll(client, std::string_view(kOk, sizeof kOk - 1))) return;
  const int fds[2] = {client, upstream};
  char buf[16384];
  while (!listener_.stopping()) {
    bool ready[2];
    // The wait is limited so that an idle tunnel still gets back to the stopping() check.
    if (!WaitReadable(fds, ready, 2, 100)) continue;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!ready[i]) continue;
      long n = ReceiveSome(fds[i], buf, sizeof buf);
      done = n <= 0 || !SendAll(fds[1 - i], std::string_view(buf, static_cast<size_t>(n)));
    }
    if (done) break;
  }
  ShutdownSocket(client);
  ShutdownSocket(upstream);
}

}  // namespace testsupport
