// The HTTPS client under the REST client: one request, one answer, behind a
// small interface so tests can put a transport of their own in its place.
// CurlTransport is the real one and the only code that knows libcurl.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "discord/rest/response_head.h"
#include "net/proxy_env.h"

namespace discord::rest {

struct HttpRequest {
  std::string method;                 // "GET", "POST", ...
  std::string url;                    // absolute http:// or https:// URL
  std::vector<Header> headers;        // sent as given, beside Host, Content-Length, Accept-Encoding
  std::optional<std::string_view> body;  // bytes, copied by Start
};

struct HttpResponse {
  ResponseHead head;
  std::string body;  // unpacked when it came gzip-compressed
};

// Called once the head of the final answer has arrived, on the transport's
// thread, before the body has been read. Returning false drops the body:
// the outcome is the head with an empty body, and the transfer is ended
// (its HTTP/2 stream reset, its HTTP/1.1 connection closed).
using HeadHandler = std::function<bool(const ResponseHead&)>;

class HttpTransport {
 public:
  // The outcome of one request.
  using Done = std::function<void(base::Result<HttpResponse>)>;

  virtual ~HttpTransport() = default;
  // Starts one request and returns. on_head (when set) and then done are
  // called once each: done with the answer, or with the client's message
  // when the request cannot be built (bad URL, or a header field that
  // net::CheckHeaderField refuses: then nothing is sent), sending fails
  // (connection, TLS, proxy, time-out) or the body cannot be read; whether
  // the head had arrived is seen by whether on_head was called. A name that
  // does not resolve fails with ErrorCode::kNotResolved. A request the
  // server cannot have acted on (nothing of it left the client, or, over
  // HTTP/1.1, the server closed the connection before it had all of it) may
  // be sent again within the request time-out; one that may have reached
  // the server whole never is.
  //
  // The callbacks run on the transport's thread, or on the calling thread
  // before Start returns when the request fails at once; they must not
  // block. The request's bytes are copied: the caller may drop them when
  // Start returns. Safe to call from many threads at once, and from the
  // callbacks.
  virtual void Start(const HttpRequest& req, HeadHandler on_head, Done done) = 0;

  // Start, waiting for the outcome. Not from the transport's own thread.
  base::Result<HttpResponse> Do(const HttpRequest& req, HeadHandler on_head);
};

struct CurlOptions {
  // Environment for HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy and the trust
  // store: SSL_CERT_FILE and/or SSL_CERT_DIR, when set, replace the system's
  // trusted roots.
  net::EnvLookup env = net::GetEnv;
  // Limit on one request: connecting, sending, the head and the whole body.
  std::chrono::milliseconds request_timeout{20'000};
  // Limit on setting up a connection (TCP, proxy tunnel and TLS).
  std::chrono::milliseconds connect_timeout{30'000};
  // Limit on the TLS handshake (and proxy tunnel) once TCP is connected.
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // Idle connections kept for reuse.
  size_t max_idle_per_host = 2;
  size_t max_idle_total = 100;
  std::chrono::seconds max_idle_time{90};
  // Bodies larger than this (after unpacking) fail the request.
  size_t max_body_bytes = size_t{64} << 20;
};

// An HTTPS client on libcurl: HTTP/2 where the server offers it over TLS,
// HTTP/1.1 otherwise, gzip answers unpacked, redirects not followed, the
// proxy chosen by net::ProxyFor (curl never reads the environment itself).
//
// All requests run on one curl multi handle, driven by one I/O thread that
// the transport owns: Start hands its request over and wakes the thread,
// which calls on_head as soon as the head is complete and done with the
// result. The thread ends, and is joined, when the transport is destroyed;
// requests still running then end with "the HTTPS client was closed".
//
// Connections are shared through the multi handle's cache. Over HTTP/2
// concurrent requests to one place (scheme, host, port and proxy) share a
// connection as streams, up to 100 or the server's lower limit; another
// connection is opened only when those are all taken, and requests are
// handed to curl only where curl will find room on a connection that is up
// (stream_admission.h says why). Over HTTP/1.1 each request in flight has a
// connection of its own and nothing else caps how many run at once; of
// those that fall idle, at most max_idle_per_host per place and
// max_idle_total in all are kept, each for up to max_idle_time.
//
// Every request ends within the request time-out, also while it waits for
// a connection or for room on one.
std::unique_ptr<HttpTransport> NewCurlTransport(CurlOptions options = {});

}  // namespace discord::rest
