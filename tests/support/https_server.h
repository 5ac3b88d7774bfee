// An HTTPS/1.1 server for tests on 127.0.0.1: each request is answered by
// the test's handler, with keep-alive, so tests see the exact bytes a client
// sent and can script statuses, headers and bodies (gzip included). It also
// serves plain HTTP/1.1, as the backend behind a TLS front (nginx_front.h).
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "listener.h"

namespace resttest {

struct ServerRequest {
  std::string head;  // request line and header lines, through the blank line
  std::string body;    // as sent, or decoded when it came chunked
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
  bool drop_after = false;   // close it too, without saying so first (as idle servers do)
};

// Selects HttpsServer's plain HTTP/1.1 mode: HttpsServer(kPlainHttp, handler).
struct PlainHttp {};
inline constexpr PlainHttp kPlainHttp{};

class HttpsServer {
 public:
  using Handler = std::function<ServerResponse(const ServerRequest&)>;
  // Serves with the given certificate (PEM files) until destroyed.
  HttpsServer(const std::string& cert_file, const std::string& key_file, Handler handler);
  // Serves plain HTTP/1.1, without TLS, until destroyed. Each connection is
  // served on a thread of its own, answers written as soon as the handler
  // returns, so a proxy's few dozen kept-alive connections carry thousands
  // of requests quickly.
  HttpsServer(PlainHttp, Handler handler);
  ~HttpsServer();
  int port() const { return listener_.port(); }
  // "https://127.0.0.1:<port>/", or "http://..." in plain mode.
  std::string Origin() const {
    return std::string(ctx_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/";
  }
  std::vector<ServerRequest> requests();
  int connections() const { return listener_.connections(); }

 private:
  static SSL_CTX* NewContext(const std::string& cert_file, const std::string& key_file);
  void Serve(int fd, int id);

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;  // null in plain mode
  std::mutex mu_;  // guards requests_
  std::vector<ServerRequest> requests_;
  testsupport::Listener listener_;  // last: its threads use the members above
};

// gzip-compresses bytes (for scripted answers).
std::string Gzip(const std::string& data);

}  // namespace resttest
