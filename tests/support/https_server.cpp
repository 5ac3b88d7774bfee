/*
 * Answers HTTP/1.1 requests over TLS with the test's handler. The listener runs Serve on a thread
 * per connection, which reads a head and its body, records the request, calls the handler and
 * writes the answer, until either side ends the connection. Connections share the TLS context and
 * the request list, the latter under mu_. The handler is called without that lock, so calls from
 * different connections can overlap.
 */
#include "https_server.h"

#include <zlib.h>

#include <cstdlib>
#include <cstdio>

#include "test_os.h"

namespace resttest {

std::string ServerRequest::Header(const std::string& name) const {
  // Starting at the first CRLF skips the request line. pos stays on the CRLF before the line being
  // looked at, and the first matching header wins.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t end = head.find("\r\n", pos + 2);
    if (end == std::string::npos) break;
    std::string line = head.substr(pos + 2, end - pos - 2);
    size_t colon = line.find(':');
    // Comparing lengths first keeps a name from matching a mere prefix, such as "Content" for
    // "Content-Length".
    if (colon != std::string::npos && colon == name.size() &&
        strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end;
  }
  return "";
}

std::string Gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // Sized for the worst case, so that a single deflate call with Z_FINISH must reach the end;
  // anything else aborts.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

SSL_CTX* HttpsServer::NewContext(const std::string& cert_file, const std::string& key_file) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    std::fprintf(stderr, "https server: bad certificate\n");
    std::abort();
  }
  return ctx;
}

HttpsServer::HttpsServer(const std::string& cert_file, const std::string& key_file, Handler handler)
    : handler_(std::move(handler)),
      ctx_(NewContext(cert_file, key_file)),
      listener_([this](int fd, int id) { Serve(fd, id); }, 512) {}

HttpsServer::~HttpsServer() {
  // Joins the serving threads first, since they create their sessions from ctx_.
  listener_.Stop();
  SSL_CTX_free(ctx_);
}

std::vector<ServerRequest> HttpsServer::requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void HttpsServer::Serve(int fd, int id) {
  testsupport::SetTimeouts(fd, 30);  // a client that goes silent cannot hold a test forever
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  // Waits for the client's next bytes in slices, so that the destructor's
  // Stop() ends the wait: a shutdown() from another thread does not wake
  // a blocked read everywhere (not under Wine).
  auto next_bytes = [&] {
    while (!listener_.stopping()) {
      bool ready = false;
      // Bytes that OpenSSL has already decrypted no longer make the socket readable, so they are
      // asked for first; otherwise the wait could miss data that is already here.
      if (SSL_pending(ssl) > 0 || testsupport::WaitReadable(&fd, &ready, 1, 100)) return true;
    }
    return false;
  };
  if (SSL_accept(ssl) == 1) {
    std::string buf;
    char chunk[16384];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!next_bytes()) goto done;
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) goto done;
        buf.append(chunk, n);
      }
      ServerRequest req;
      // The four extra bytes keep the blank line in the head, so Header() finds a CRLF at the end
      // of each header line.
      req.head = buf.substr(0, end + 4);
      req.connection = id;
      buf.erase(0, end + 4);
      // Without the header this parses "" and gives 0, so the request has no body.
      size_t want = std::strtoul(req.Header("Content-Length").c_str(), nullptr, 10);
      while (buf.size() < want) {
        if (!next_bytes()) goto done;
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) goto done;
        buf.append(chunk, n);
      }
      req.body = buf.substr(0, want);
      // Whatever remains is the start of the next request, if the client sent it early.
      buf.erase(0, want);
      {
        std::lock_guard<std::mutex> l(mu_);
        // Recorded before the handler runs, so a client that has its answer can rely on the
        // request being listed.
        requests_.push_back(req);
      }
      ServerResponse resp = handler_(req);
      std::string body = resp.gzip ? Gzip(resp.body) : resp.body;
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
      for (auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      if (resp.gzip) out += "Content-Encoding: gzip\r\n";
      // Counts the bytes as sent, after compression. It is added here for every answer, so
      // handlers should not set it themselves.
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      if (resp.close_after) out += "Connection: close\r\n";
      out += "\r\n" + body;
      // drop_after ends the connection just as close_after does, but the client got no
      // "Connection: close" header to warn it.
      if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0 || resp.close_after || resp.drop_after) break;
    }
  }
done:
  SSL_shutdown(ssl);
  SSL_free(ssl);
  // Only shut down, not closed: the listener closes the descriptor once all its threads are
  // joined.
  testsupport::ShutdownSocket(fd);
}

}  // namespace resttest
