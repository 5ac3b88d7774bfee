// When a request to one place (scheme, host, port and proxy) may be handed
// to curl, so that curl never sends it on a connection still being set up.
//
// Why: libcurl 7.88 looks for a connection to reuse by walking the place's
// connections in the order they were made. Over HTTP/2 it skips one whose
// streams are all taken (the server's MAX_CONCURRENT_STREAMS, or ours) and,
// when all are taken, opens a new one. A further request that looks while
// that new connection is still connecting (TCP or TLS) is attached to it,
// because a connection not yet known to speak HTTP/2 counts as free; curl
// then treats it as set up and fails the request with CURLE_FAILED_INIT
// ("send: no filter connected") before a byte of it went out. Under a burst
// that lost up to a third of the replies. So this class lets a request go
// only where curl will find room on a connection that is up:
//
// - A place whose protocol is not known yet, or whose every connection is
//   full, gets one request at a time: it either finds room after all or
//   opens a connection. Nothing else goes until that connection is up and,
//   for HTTP/2, until its first answer has arrived (the server's SETTINGS,
//   and with them its stream limit, come before any answer).
// - An HTTP/2 connection takes as many streams as its limit is known to
//   allow: at first 100 (the least servers are asked to allow, and what
//   curl assumes until the server's SETTINGS arrive). When all are taken,
//   one more request goes alone: it either rides a connection after all
//   (whose limit is then one higher) or opens a new connection (so every
//   connection was full: the streams each carried are its limit). So the
//   server's limit is learned one stream at a time upwards and at once
//   downwards, and another connection opens only when it is reached.
// - An idle connection is given one request first: it may have been closed
//   by the server meanwhile, which curl finds out only when it looks.
// - Over HTTP/1.1 a request takes a connection of its own, and at most
//   kMaxHttp1InFlight go at once: beyond that a request waits for one to
//   end and takes over its connection, rather than costing a TLS handshake
//   and a connection's memory of its own.
//
// A request curl attaches to a connection that is not up anyway (the caller
// detects it just before sending, and stops it) leaves, and the caller puts
// it at the front of the queue again: nothing of it left the client.
//
// Requests and connections are numbered by the caller. Not thread-safe: the
// HTTPS client's I/O thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

namespace discord::rest {

// Streams this client opens on one HTTP/2 connection at most (curl's
// CURLMOPT_MAX_CONCURRENT_STREAMS); the server's own limit applies when
// lower.
inline constexpr int kMaxStreamsPerConnection = 1000;
// Streams a new HTTP/2 connection is taken to allow until more prove to fit.
inline constexpr int kAssumedStreamsPerConnection = 100;
// HTTP/1.1 requests (so connections) in flight to one place at most.
inline constexpr size_t kMaxHttp1InFlight = 16;

enum class Protocol { kHttp1, kHttp2 };

class StreamAdmission {
 public:
  using RequestId = uint64_t;
  using ConnectionId = uint64_t;

  // A request waits for its turn; sent again, it goes before the others.
  void Enqueue(RequestId id);
  void EnqueueFront(RequestId id);
  // Takes a request out of the queue (its time ran out). False when it is
  // not queued.
  bool Dequeue(RequestId id);
  // The requests that may go to curl now, in queue order. The caller hands
  // them to curl in this order before it calls curl again.
  std::vector<RequestId> Admit();

  // curl opened a new connection for the request.
  void Opened(RequestId id);
  // curl is about to send the request on that connection (new ones are
  // numbered by the caller as they first carry a request).
  void Reached(RequestId id, ConnectionId connection, Protocol protocol);
  // The head of the request's answer has arrived.
  void Answered(RequestId id);
  // The request has left curl (answered, failed or stopped).
  void Left(RequestId id);
  // The connection is closed.
  void Closed(ConnectionId connection);
  // After each curl_multi_perform, once the requests that ended in it have
  // been reported with Left.
  void EndOfPass();

  size_t queued() const { return queue_.size(); }
  // For tests: the stream limit new HTTP/2 connections start with.
  int stream_limit() const { return stream_limit_; }

 private:
  struct Connection {
    bool h2 = false;
    bool settled = false;  // HTTP/2: an answer came, so the server's limit applies
    bool closing = false;  // curl passed it over, or moved a request off it
    int users = 0;
    int limit = kAssumedStreamsPerConnection;
  };
  struct InCurl {
    ConnectionId connection = 0;  // 0: not yet on a connection
    bool opener = false;          // opened a connection that is not up yet
  };

  // Streams curl will surely accept on connections that are up.
  int Room() const;
  void Leave(InCurl& request);

  std::deque<RequestId> queue_;
  std::unordered_map<RequestId, InCurl> in_curl_;
  std::unordered_map<ConnectionId, Connection> connections_;
  // Streams each connection carried when curl last opened a new one (less
  // the requests that ended in the same pass, which curl had already
  // counted out when it chose).
  std::unordered_map<ConnectionId, int> snapshot_;
  // Streams a connection carried once it took more than its known limit,
  // less the requests that ended in the same pass.
  std::unordered_map<ConnectionId, int> beyond_;
  bool http1_ = false;  // the place answers over HTTP/1.x
  int stream_limit_ = kAssumedStreamsPerConnection;
};

}  // namespace discord::rest
