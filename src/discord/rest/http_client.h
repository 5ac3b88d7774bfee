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
  std::optional<std::string_view> body;  // bytes, kept alive by the caller for the call
};

struct HttpResponse {
  ResponseHead head;
  std::string body;  // unpacked when it came gzip-compressed
};

// Called on the requesting thread once the head of the final answer has
// arrived, before Do returns. Returning false drops the body: Do returns the
// head with an empty body, and a transfer still running is ended (its
// HTTP/2 stream reset, its HTTP/1.1 connection closed).
using HeadHandler = std::function<bool(const ResponseHead&)>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and reads its answer. Fails with the client's message
  // when the request cannot be built (bad URL, or a header field that
  // net::CheckHeaderField refuses: then nothing is sent), sending fails
  // (connection, TLS, proxy, time-out) or the body cannot be read; whether
  // the head had arrived is seen by whether on_head was called. A request
  // of which nothing left the client may be sent again within the request
  // time-out; one that may have reached the server never is. Safe to call
  // from many threads at once.
  virtual base::Result<HttpResponse> Do(const HttpRequest& req, const HeadHandler& on_head) = 0;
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
// the transport owns: Do hands its request over, wakes the thread and
// waits; the thread hands back the head as soon as it is complete (Do calls
// on_head on the requesting thread meanwhile, while the body is still being
// read) and then the result. The thread ends, and is joined, when the
// transport is destroyed; no Do may be running then.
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
