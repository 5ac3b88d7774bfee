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
#include "net/proxy_env.h"

namespace discord::rest {

struct Header {
  std::string name;
  std::string value;
};

// Header fields of an answer in arrival order.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // The value of the first field with that name (ASCII case ignored), or "".
  std::string_view Get(std::string_view name) const;
  const std::vector<Header>& fields() const { return fields_; }

 private:
  std::vector<Header> fields_;
};

// The standard reason phrase of a status code ("Not Found"), or "" for
// codes without one.
std::string_view ReasonPhrase(int code);
// "404 Not Found": the code and its standard phrase, whatever the server
// wrote (HTTP/2 carries no phrase at all). For a code without a standard
// phrase the server's own phrase is used, if any.
std::string StatusText(int code, std::string_view server_phrase = {});

struct HttpRequest {
  std::string method;                 // "GET", "POST", ...
  std::string url;                    // absolute http:// or https:// URL
  std::vector<Header> headers;        // sent as given, beside Host, Content-Length, Accept-Encoding
  std::optional<std::string_view> body;  // bytes, kept alive by the caller for the call
};

struct ResponseHead {
  int status = 0;
  std::string status_text;  // StatusText(status, phrase)
  std::string version;      // "HTTP/1.1", "HTTP/2"
  Headers headers;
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
  // the head had arrived is seen by whether on_head was called. Safe to call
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
// concurrent requests to one place (scheme, host, port and proxy) share one
// connection as streams: a request that finds the first connection to a
// place still being set up waits for its protocol to be known rather than
// opening one of its own, and until the place's first answer has arrived
// (with the server's stream limit before it) at most 100 requests go out,
// the rest following that answer. Over HTTP/1.1 each request in flight has
// a connection of its own and nothing else caps how many run at once; of
// those that fall idle, at most max_idle_per_host per place and
// max_idle_total in all are kept, each for up to max_idle_time.
std::unique_ptr<HttpTransport> NewCurlTransport(CurlOptions options = {});

}  // namespace discord::rest
