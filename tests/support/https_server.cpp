#include "https_server.h"

#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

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

HttpsServer::HttpsServer(PlainHttp, Handler handler)
    : handler_(std::move(handler)), listener_([this](int fd, int id) { Serve(fd, id); }, 512) {}

HttpsServer::~HttpsServer() {
  listener_.Stop();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::vector<ServerRequest> HttpsServer::requests() {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void HttpsServer::Serve(int fd, int id) {
  testsupport::SetTimeouts(fd, 30);  // a client that goes silent cannot hold a test forever
  SSL* ssl = nullptr;
  if (ctx_ != nullptr) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
  } else {
    // Each answer is one write; a proxy's next request on the connection
    // must not wait for the ACK of the last one.
    testsupport::SetNoDelay(fd);
  }
  std::string buf;
  // Appends the client's next bytes to buf; false once the connection has
  // ended. Waits in slices, so that the destructor's Stop() ends the wait:
  // a shutdown() from another thread does not wake a blocked read
  // everywhere (not under Wine).
  auto read_more = [&] {
    for (;;) {
      if (listener_.stopping()) return false;
      bool ready = false;
      if ((ssl != nullptr && SSL_pending(ssl) > 0) || testsupport::WaitReadable(&fd, &ready, 1, 100)) break;
    }
    char chunk[16384];
    const long n = ssl != nullptr ? SSL_read(ssl, chunk, sizeof chunk) : testsupport::ReceiveSome(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  // Takes the next line (without its CRLF) off buf.
  auto read_line = [&](std::string* line) {
    size_t eol;
    while ((eol = buf.find("\r\n")) == std::string::npos) {
      if (!read_more()) return false;
    }
    *line = buf.substr(0, eol);
    buf.erase(0, eol + 2);
    return true;
  };
  // Takes the next n bytes off buf and appends them to out.
  auto read_bytes = [&](size_t n, std::string* out) {
    while (buf.size() < n) {
      if (!read_more()) return false;
    }
    out->append(buf, 0, n);
    buf.erase(0, n);
    return true;
  };
  auto read_request = [&](ServerRequest* req) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more()) return false;
    }
    req->head = buf.substr(0, end + 4);
    buf.erase(0, end + 4);
    std::string coding = req->Header("Transfer-Encoding");
    for (char& c : coding) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (coding.find("chunked") == std::string::npos) {
      return read_bytes(std::strtoul(req->Header("Content-Length").c_str(), nullptr, 10), &req->body);
    }
    // Chunks until the empty one, then trailer lines until an empty line.
    std::string line;
    for (;;) {
      if (!read_line(&line)) return false;
      const size_t size = std::strtoul(line.c_str(), nullptr, 16);  // chunk extensions ignored
      if (size == 0) break;
      std::string crlf;
      if (!read_bytes(size, &req->body) || !read_bytes(2, &crlf)) return false;
    }
    do {
      if (!read_line(&line)) return false;
    } while (!line.empty());
    return true;
  };
  bool shut = false;  // the TLS close already sent
  if (ssl == nullptr || SSL_accept(ssl) == 1) {
    for (;;) {
      ServerRequest req;
      req.connection = id;
      if (!read_request(&req)) break;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      ServerResponse resp = handler_(req);
      std::string body = resp.gzip ? Gzip(resp.body) : resp.body;
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + resp.reason + "\r\n";
      for (auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      if (resp.gzip) out += "Content-Encoding: gzip\r\n";
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      if (resp.close_after) out += "Connection: close\r\n";
      out += "\r\n";
      // An answer to HEAD, and a 1xx, 204 or 304, has no body: bytes after
      // its head would be read as the start of the next answer.
      const bool bodiless = req.Line().rfind("HEAD ", 0) == 0 || resp.status < 200 || resp.status == 204 ||
                            resp.status == 304;
      if (!bodiless) out += body;
      // A drop after the answer goes with the answer: its TLS close and
      // the end of the stream leave in one piece with it, so that the
      // client meets the close as it reads the answer, whatever this
      // thread's timing (a close a few milliseconds later, under load, is
      // a different server: one that may drop a request it never read).
      if (resp.drop_after) testsupport::HoldSends(fd, true);
      const bool written = ssl != nullptr ? SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0
                                          : testsupport::SendAll(fd, out);
      if (written && resp.drop_after) {
        if (ssl != nullptr) SSL_shutdown(ssl);
        testsupport::ShutdownSending(fd);
        testsupport::HoldSends(fd, false);
        shut = true;
      }
      if (!written || resp.close_after || resp.drop_after) break;
    }
  }
  if (ssl != nullptr) {
    if (!shut) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  testsupport::ShutdownSocket(fd);
}

}  // namespace resttest
