// An HTTP/2 server for tests on 127.0.0.1: h2_server.py (Debian's
// /usr/bin/python3 with python3-h2) serves TLS with ALPN "h2" alone, and
// every request is answered by the test's handler, as HttpsServer does for
// HTTP/1.1. Requests are handled side by side, each on a thread of its own,
// so a handler may hold its answer until others have arrived.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https_server.h"

namespace resttest {

// How the server behaves, as production servers do (see h2_server.py).
struct H2Behaviour {
  // Announced in SETTINGS; a stream beyond it is refused (REFUSED_STREAM).
  int max_streams = 100;
  // The SETTINGS follow each handshake after this (0: at once), as a
  // network's round trip would delay them.
  std::chrono::milliseconds settings_delay{0};
  // Answers given by the script itself wait a random time in [lo, hi], so
  // that they come out of order.
  std::chrono::milliseconds answer_delay_lo{0};
  std::chrono::milliseconds answer_delay_hi{0};
  // After a connection's Nth request: GOAWAY naming the highest stream
  // processed; streams above it, begun before or arriving after, are
  // ignored (never processed, answered or reset).
  int goaway_after = 0;
  // The same GOAWAY after a connection's Nth request (naming the highest
  // stream processed), but every stream above it, begun before or arriving
  // after, is refused (RST_STREAM REFUSED_STREAM, counted by refused()), as
  // nghttp2-based servers do; the connection is closed once the rest is
  // answered.
  int goaway_refuse_after = 0;
  // The first connection idle this long is shut: GOAWAY, then closed (0:
  // never). Only the first: a server cannot tell an idle connection from
  // one whose next requests it has not read yet.
  std::chrono::milliseconds shut_idle{0};
  // The same, but closed without a word (0: never).
  std::chrono::milliseconds drop_idle{0};
  // Connection K (counted from 1; 0: none): its first request reaches
  // requests() but is never answered; the connection otherwise goes on as
  // usual (later streams answered, PINGs acknowledged).
  int silent_first_on_conn = 0;
  // Connection K (counted from 1; 0: none) stalls after its SETTINGS: its
  // requests reach requests(), but nothing more is sent on it (no answers,
  // no acknowledgements, no WINDOW_UPDATE, no refusals), while the server
  // keeps reading and holds the TCP connection open.
  int silent_conn = 0;
  // Once the Nth request over all connections has reached requests(), its
  // TCP connection is reset (RST, no TLS close) without answering anything
  // open on it; later connections are served (0: never). See resets().
  int reset_after = 0;
  // After a connection's Nth request (0: never), new SETTINGS lower its
  // MAX_CONCURRENT_STREAMS to lower_streams_to, enforced on it from then on
  // as max_streams is (streams already in flight beyond it are refused).
  int lower_streams_after = 0;
  int lower_streams_to = 0;
  // PING acknowledgements go out this long after their PING arrived (0: at
  // once); nothing else is held back.
  std::chrono::milliseconds ping_delay{0};
};

class H2Server {
 public:
  using Handler = HttpsServer::Handler;
  // Starts the script with the given certificate (PEM files) and waits up
  // to 20 s for it to listen; started() tells whether it did.
  H2Server(const std::string& cert_file, const std::string& key_file, Handler handler, H2Behaviour behaviour = {});
  // The same, but the script gives every request that answer by itself (not
  // gzip-compressed), without a round trip through this process: for
  // benchmarks and bursts, where the handler threads would cost more than
  // the client.
  H2Server(const std::string& cert_file, const std::string& key_file, const ServerResponse& answer,
           H2Behaviour behaviour = {});
  // Ends the script, then joins the handler threads.
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string Origin() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Requests as HttpsServer gives them; the request line says "HTTP/2" and
  // header names are lower-case, as HTTP/2 sends them. Every request whose
  // answer the client has seen is among them: the script reports a request
  // before answering it, and this first waits (up to 20 s) until the script
  // has confirmed that all it wrote so far has been read here.
  std::vector<ServerRequest> requests();
  // TLS connections that agreed on h2.
  int connections() const { return connections_.load(); }
  // Streams refused (never processed): over the limit, or above a GOAWAY
  // with goaway_refuse_after.
  int refused() const { return refused_.load(); }
  // PINGs (not acknowledgements) received from clients, over all connections.
  int pings() const { return pings_.load(); }
  // Connections reset by reset_after.
  int resets() const { return resets_.load(); }
  // Waits up to timeout until a connection has been ended for being idle
  // (H2Behaviour's shut_idle or drop_idle) and closed; false if none was.
  bool WaitForIdleEnd(std::chrono::milliseconds timeout);
  // CPU time the script has used so far, in seconds (for benchmarks).
  double CpuSeconds() const;

 private:
  void Launch(std::vector<std::string> args, const H2Behaviour& behaviour);
  void ReadLoop();
  void OnLine(const std::string& line);
  void Answer(const ServerRequest& req, long id);
  bool WriteLine(const std::string& line);

  Handler handler_;  // empty when the script answers by itself
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::atomic<int> port_{0};
  std::atomic<int> connections_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> pings_{0};
  std::atomic<int> resets_{0};
  std::mutex mu_;  // guards requests_, handlers_, listening_, idle_ended_, output_ended_ and synced_
  std::condition_variable listening_cv_;
  bool listening_ = false;  // the "listening" line was seen
  std::condition_variable idle_ended_cv_;
  bool idle_ended_ = false;  // an "ended" line was seen
  std::condition_variable synced_cv_;
  bool output_ended_ = false;  // the script's output has ended: nothing more will come
  long synced_ = 0;            // the highest "synced" line seen
  std::atomic<long> sync_asked_{0};  // the last "sync" number taken
  std::vector<ServerRequest> requests_;
  std::vector<std::thread> handlers_;  // one per request, joined by the destructor
  std::mutex write_mu_;                // one line to the script at a time
  std::thread reader_;                 // reads the script's output until it ends
};

// Whether /usr/bin/python3 can import h2 (the python3-h2 package).
bool H2ServerAvailable();

}  // namespace resttest
