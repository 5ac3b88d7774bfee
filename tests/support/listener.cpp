#include "listener.h"

#include "test_os.h"

namespace testsupport {

Listener::Listener(Serve serve, int backlog) : serve_(std::move(serve)) {
  listen_fd_ = ListenLoopback(&port_, backlog);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Listener::~Listener() { Stop(); }

void Listener::Adopt(int fd) {
  std::lock_guard<std::mutex> l(mu_);
  fds_.push_back(fd);
  // A socket adopted while Stop() runs would miss its shutdown.
  if (stopping_) ShutdownSocket(fd);
}

void Listener::Stop() {
  if (stopping_.exchange(true)) return;
  acceptor_.join();  // it polls, so it sees stopping_ within its interval
  CloseSocket(listen_fd_);
  {
    std::lock_guard<std::mutex> l(mu_);
    for (int fd : fds_) ShutdownSocket(fd);
  }
  // No new worker can start now: only the acceptor adds them.
  for (auto& t : workers_) t.join();
  for (int fd : fds_) CloseSocket(fd);
}

void Listener::AcceptLoop() {
  while (!stopping_) {
    bool ready = false;
    if (!WaitReadable(&listen_fd_, &ready, 1, 50)) continue;
    int fd = AcceptOn(listen_fd_);
    if (fd < 0) continue;
    const int id = ++connections_;
    std::lock_guard<std::mutex> l(mu_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd, id] { serve_(fd, id); });
  }
}

}  // namespace testsupport
