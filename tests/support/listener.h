// The accept loop that the tests' own servers share (the HTTPS server of
// https_server.h, the CONNECT proxy): a listening socket on 127.0.0.1 with an
// ephemeral port, one thread that accepts, and one thread per connection
// that runs the server's Serve function on it.
//
// Threads: the acceptor and the serving threads are owned here and joined
// by Stop(). Serve must return once its socket is shut down (Stop does
// that to every socket it knows, which makes blocking reads return 0).
// Sockets are closed only after every thread has been joined, so a number
// is never reused while some thread may still use it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

class Listener {
 public:
  // fd: the accepted socket (Listener closes it); id: 1 for the first
  // connection, 2 for the next, ...
  using Serve = std::function<void(int fd, int id)>;

  // Listens (with the given backlog) and starts accepting. Aborts the test
  // program when it cannot listen.
  explicit Listener(Serve serve, int backlog = 16);
  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }
  // True once Stop() has begun: loops that poll end when they see it.
  bool stopping() const { return stopping_.load(); }
  // Another socket of a connection (a proxy's upstream) to be shut down and
  // closed together with the accepted ones.
  void Adopt(int fd);
  // Stops accepting, shuts every socket down, joins every thread, closes
  // the sockets. The owner calls it before anything Serve uses goes away.
  // Idempotent.
  void Stop();

 private:
  void AcceptLoop();

  Serve serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;                   // guards fds_ and workers_
  std::vector<int> fds_;            // every socket of every connection
  std::vector<std::thread> workers_;  // one per connection
  std::thread acceptor_;
};

}  // namespace testsupport
