// One request, one answer: the HTTPS client as its users see it, behind a
// small interface so that tests can put a transport of their own in its
// place (https_transport.h is the real one).
#pragma once

#include <chrono>
#include <functional>

#include "base/error.h"
#include "http/message.h"

namespace http {

// Called once the head of the final answer has arrived, before the body
// has been read. Returning false drops the body: the outcome is the head
// with an empty body, and the transfer is ended (its HTTP/2 stream reset,
// its HTTP/1.1 connection closed).
using HeadHandler = std::function<bool(const ResponseHead&)>;

class Transport {
 public:
  // The outcome of one request.
  using Done = std::function<void(base::Result<Response>)>;

  virtual ~Transport() = default;
  // Starts one request and returns. on_head (when set) and then done are
  // called once each: done with the answer, or with the client's message
  // when the request cannot be built (bad URL, or a header field that
  // net::CheckHeaderField refuses: then nothing is sent), sending fails
  // (connection, TLS, proxy, time-out) or the body cannot be read; whether
  // the head had arrived is seen by whether on_head was called.
  //
  // A request is sent at most once: once any byte of it (HTTP/1.1) or any
  // frame of it (HTTP/2) has been written, a failure is the outcome. Only a
  // request that was never written, or that the server refused unprocessed
  // (REFUSED_STREAM, or above the last stream of its GOAWAY), goes again,
  // on another connection, within its time limit.
  //
  // The callbacks run on the transport's thread, or on the calling thread
  // before Start returns when the request fails at once; they must not
  // block. The request's bytes are copied: the caller may drop them when
  // Start returns. Safe to call from many threads at once, and from the
  // callbacks.
  virtual void Start(const Request& req, HeadHandler on_head, Done done) = 0;

  // Start, waiting for the outcome. Not from the transport's own thread.
  base::Result<Response> Do(const Request& req, HeadHandler on_head);

  // How long requests have been under way with none of them ending; zero
  // while none is. Every request ends within its time limit while the
  // transport works, so a long stall means it does not: for a watchdog.
  // Any thread.
  virtual std::chrono::steady_clock::duration StalledFor() const { return {}; }
};

}  // namespace http
