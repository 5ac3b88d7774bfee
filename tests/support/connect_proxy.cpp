#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace testsupport {
namespace {

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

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
    if (recv(client, &c, 1, 0) != 1) return;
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
    upstream = socket(AF_INET, SOCK_STREAM, 0);
    if (upstream >= 0) listener_.Adopt(upstream);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (upstream >= 0 && connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) upstream = -1;
  }
  if (upstream < 0) {
    SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (!SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
  pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[16384];
  while (!listener_.stopping()) {
    if (poll(p, 2, 100) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      done = n <= 0 || !SendAll(p[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
    }
    if (done) break;
  }
  shutdown(client, SHUT_RDWR);
  shutdown(upstream, SHUT_RDWR);
}

}  // namespace testsupport
