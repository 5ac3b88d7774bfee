#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {
namespace {

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

ConnectProxy::ConnectProxy(int route_port) : route_port_(route_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("connect proxy: listen");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

ConnectProxy::~ConnectProxy() {
  stopping_ = true;
  acceptor_.join();
  close(listen_fd_);
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  for (int fd : fds_) close(fd);
}

std::vector<std::string> ConnectProxy::targets() {
  std::lock_guard<std::mutex> l(mu_);
  return targets_;
}

void ConnectProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Tunnel(fd); });
  }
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
    SendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n", 54);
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
    {
      std::lock_guard<std::mutex> l(mu_);
      fds_.push_back(upstream);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) upstream = -1;
  }
  if (upstream < 0) {
    const char kBad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    SendAll(client, kBad, sizeof kBad - 1);
    return;
  }
  const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (!SendAll(client, kOk, sizeof kOk - 1)) return;
  pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
  char buf[16384];
  while (!stopping_) {
    if (poll(p, 2, 100) < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (p[i].revents == 0) continue;
      ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      done = n <= 0 || !SendAll(p[1 - i].fd, buf, static_cast<size_t>(n));
    }
    if (done) break;
  }
  shutdown(client, SHUT_RDWR);
  shutdown(upstream, SHUT_RDWR);
}

}  // namespace testsupport
