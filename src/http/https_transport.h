// The HTTPS client of the program: HTTP/2 where the server offers it in the
// TLS handshake (ALPN "h2", then "http/1.1"), HTTP/1.1 otherwise; gzip
// answers asked for and unpacked; redirects not followed; the proxy chosen
// by net::ProxyFor from the environment; the trusted roots those of
// SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's.
//
// Threads: one I/O thread, owned by the transport, owns every connection,
// every HTTP/2 session and every request once handed over: Start queues the
// request and wakes it; it writes, reads, times and hands back, calling
// on_head and done. New connections are set up (name lookup, TCP, proxy
// tunnel, TLS) on short-lived dial threads, at most a few at a time, each
// bounded by the connect time-out and cancelled when the transport closes;
// the I/O thread joins each when its connection arrives. Nothing blocks the
// I/O thread but its wait on the sockets (with a deadline, and a wake-up
// for new work); no lock is held across a write.
//
// Connections, per place (scheme, host, port and proxy): an HTTP/2
// connection carries as many streams as the server's SETTINGS allow (100
// assumed until they come, or what an earlier connection of the place was
// told); another opens only when every open one is full, closing, or in
// doubt. Over HTTP/1.1 each request in flight has a connection of its own,
// up to 16 per place; more wait for one of those. Of those that fall idle, at most max_idle_per_host per place and
// max_idle_total in all are kept, each for up to max_idle_time.
//
// Every request ends within the request time-out, also while it waits for
// a connection or for room on one.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "http/transport.h"
#include "net/proxy_env.h"

namespace http {

struct HttpsOptions {
  // Environment for HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy and the
  // trust store (SSL_CERT_FILE and/or SSL_CERT_DIR).
  net::EnvLookup env = net::GetEnv;
  // Limit on one request: waiting for a connection, sending, the head and
  // the whole body.
  std::chrono::milliseconds request_timeout{20'000};
  // Limit on setting up a connection (TCP, proxy tunnel and TLS).
  std::chrono::milliseconds connect_timeout{30'000};
  // Limit on the proxy tunnel and the TLS handshake once TCP is connected.
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // Idle connections kept for reuse. A connection counts as idle once it
  // has carried no request for idle_after.
  size_t max_idle_per_host = 2;
  size_t max_idle_total = 100;
  std::chrono::seconds max_idle_time{90};
  std::chrono::milliseconds idle_after{1000};
  // Bodies larger than this (after unpacking) fail the request.
  size_t max_body_bytes = size_t{64} << 20;
  // An HTTP/2 connection that owes answers and has read nothing for
  // ping_after is sent a PING; without an answer within ping_timeout it is
  // closed, and its requests that never left go elsewhere.
  std::chrono::milliseconds ping_after{5'000};
  std::chrono::milliseconds ping_timeout{5'000};
};

std::unique_ptr<Transport> NewHttpsTransport(HttpsOptions options = {});

}  // namespace http
