// An HTTPS/1.1 server for tests on 127.0.0.1: each request is answered by
// the test's handler, with keep-alive, so tests see the exact bytes a client
// sent and can script statuses, headers and bodies (gzip included).
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace resttest {

struct ServerRequest {
  std::string head;  // request line and header lines, through the blank line
  std::string body;
  int connection = 0;  // which accepted connection carried it (from 1)
  std::string Line() const { return head.substr(0, head.find("\r\n")); }
  // The value of a header ("" when absent), name matched without case.
  std::string Header(const std::string& name) const;
};

struct ServerResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;         // send the body gzip-compressed
  bool close_after = false;  // close the connection after this answer
};

class HttpsServer {
 public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;
  // Serves with the given certificate (PEM files) until destroyed.
  HttpsServer(const std::string& cert_file, const std::string& key_file, Handler handler);
  ~HttpsServer();
  int port() const { return port_; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::vector<ServerRequest> requests();
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd, int id);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards requests_, conn_fds_ and workers_
  std::vector<ServerRequest> requests_;
  std::vector<int> conn_fds_;
  std::vector<std::thread> workers_;  // one per connection, joined by the destructor
  std::thread acceptor_;              // accepts until stopping_, joined by the destructor
};

// gzip-compresses bytes (for scripted answers).
std::string Gzip(const std::string& data);

}  // namespace resttest
