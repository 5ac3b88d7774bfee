// Debian's nginx (/usr/sbin/nginx, package nginx-light) as a TLS and HTTP/2
// front for tests on 127.0.0.1, so that a client is tested against a
// production server's HTTP/2: its SETTINGS, flow control, stream limits,
// GOAWAY and idle time-outs. Every request is proxied over HTTP/1.1, with
// kept-alive upstream connections, to a backend of the test's own (an
// HttpsServer in plain mode: HttpsServer(kPlainHttp, handler)), which
// records it and scripts the answer; the client's headers and body go
// through, the backend's status, headers and body come back.
//
// nginx runs as one process in the foreground (master_process off), as the
// current user, with its configuration, logs, pid file and temporary files
// in a folder of its own; /etc/nginx and /var/lib/nginx are not used. It
// listens on 127.0.0.1 with TLS (ALPN h2 and http/1.1) and keeps its own
// defaults for HTTP/2 unless an option says otherwise. Linux only.
//
// Threads: one thread per front, owned and joined by it, starts nginx and
// waits for its end. nginx is ended by the destructor, and by the kernel if
// the test program dies first (it is the child of that thread, with a
// parent-death signal). Every call may come from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace resttest {

// What differs from nginx's own settings; an option left unset keeps
// nginx's default (the values given are nginx 1.22's).
struct NginxOptions {
  // The port to listen on, e.g. that of a front stopped a moment ago, to
  // start it again where its clients connect. Unset: a free one.
  std::optional<int> port;
  // http2_max_concurrent_streams (128): announced in SETTINGS.
  std::optional<int> max_concurrent_streams;
  // keepalive_requests (1000): requests on one client connection; the last
  // one is answered after a GOAWAY that ends the connection.
  std::optional<int> keepalive_requests;
  // keepalive_timeout (75 s): a client connection without open streams is
  // ended after this long.
  std::optional<std::chrono::milliseconds> keepalive_timeout;
  // client_header_timeout (60 s): a client connection that has sent no
  // request is ended after this long (keepalive_timeout starts with the
  // first request); also the longest wait for the rest of a request's head.
  std::optional<std::chrono::milliseconds> client_header_timeout;
  // client_max_body_size (1 MiB): a request body beyond it is answered 413
  // by nginx itself, never reaching the backend.
  std::optional<long> client_max_body_bytes;
  // proxy_read_timeout (60 s): a backend silent this long is answered 504
  // by nginx itself.
  std::optional<std::chrono::milliseconds> upstream_read_timeout;
  // Idle connections to the backend that nginx keeps open (upstream
  // keepalive). Not an nginx default: without it, nginx would open a
  // connection to the backend for every request.
  int upstream_keepalive = 32;
  // error_log's level: "info" shows why nginx ended a client's connection
  // or stream (a protocol error, a time-out), which "notice" hides.
  std::string log_level = "info";
  // Directives written as they are into the server block, after the ones
  // made from the options above (e.g. "http2_chunk_size 4k;").
  std::string extra_server_directives;
};

class NginxFront {
 public:
  // Starts nginx with the given certificate (PEM files), proxying to
  // http://127.0.0.1:<backend_port>/, and waits up to 20 s until it has
  // read its configuration and listens; started() tells whether it did.
  // A free port that another program took before nginx could bind it is
  // replaced by a new one, a few times (not NginxOptions::port).
  NginxFront(const std::string& cert_file, const std::string& key_file, int backend_port,
             NginxOptions options = {});
  // Ends nginx (SIGTERM; SIGKILL after 5 s) and waits for it.
  ~NginxFront();
  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;

  bool started() const { return started_; }
  int port() const { return port_; }
  // "https://127.0.0.1:<port>/".
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The error log so far, with what nginx wrote to its standard error
  // (for failure messages).
  std::string ErrorLog() const;
  // The access log so far: one line per request that nginx finished, with
  // the client connection's number and the request's number on it:
  // "<connection> <request on it> <method> <uri> <protocol> <status>
  //  <upstream status> <request time>".
  std::string AccessLog() const;
  // The configuration nginx was started with.
  std::string Config() const;

 private:
  // Writes the configuration for port_, starts nginx and waits until it
  // listens or has ended. True when it listens.
  bool Launch();
  // Ends nginx if it runs, joins the thread and reaps the process.
  void Stop();
  std::string MakeConfig() const;

  testsupport::TempDir dir_;
  std::string cert_file_;
  std::string key_file_;
  int backend_port_;
  NginxOptions options_;
  int port_ = 0;
  bool started_ = false;
  mutable std::mutex mu_;  // guards pid_, exited_ and spawn_failed_
  std::condition_variable cv_;
  pid_t pid_ = -1;             // set once the thread has forked
  bool exited_ = false;        // nginx has ended (not yet reaped: its pid stays taken)
  bool spawn_failed_ = false;  // fork failed
  std::thread waiter_;         // forks nginx, then waits for its end
};

// Whether /usr/sbin/nginx exists and was built with TLS and HTTP/2.
bool NginxAvailable();

}  // namespace resttest
