/*
 * Runs a scripted WebSocket server on a thread of its own. TestServer listens, accepts one
 * connection at a time, does the TLS handshake if it has a certificate, and lends the script a
 * Peer that owns the connection. The script usually calls Upgrade first and then exchanges frames:
 * Frame and its helpers build the server's bytes, and ParseClientFrame decodes the client's, both
 * for a Peer and for a net::Stream.
 */
#include "websocket_server.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "websocket/handshake.h"
#include "net/http_head.h"
#include "test_os.h"

namespace wstest {

Peer::~Peer() { Close(); }

// May be called again: the reset fields turn the destructor's call into a no-op after a script has
// closed the connection. SSL_free leaves the socket open, since SSL_set_fd does not hand over its
// ownership, so the socket is closed separately.
void Peer::Close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    testsupport::CloseSocket(fd_);
    fd_ = -1;
  }
}

bool Peer::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                             : testsupport::SendSome(fd_, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Loops because one read may return fewer bytes than asked for. On false, part of buf may already
// be filled and those bytes are gone from the connection.
bool Peer::ReadExact(char* buf, size_t n) {
  while (n > 0) {
    long r = ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(n)) : testsupport::ReceiveSome(fd_, buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string Peer::ReadHead() {
  std::string head;
  char c;
  // One byte at a time, so that frames sent right behind the head stay unread for ReadFrame. The
  // size limit stops a head that never ends.
  while (head.size() < 65536 && ReadExact(&c, 1)) {
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return "";
}

std::string Peer::HeaderOf(std::string_view head, std::string_view name) {
  size_t eol = head.find("\r\n");
  // The parser takes response heads, so the request line is replaced by a status line: "GET /
  // HTTP/1.1" and its headers become "HTTP/1.1 200 OK" with the same headers.
  std::string fake = "HTTP/1.1 200 OK" + std::string(head.substr(eol == std::string_view::npos ? head.size() : eol));
  auto parsed = net::ParseResponseHead(fake);
  if (!parsed.ok()) return "";
  return parsed->Header(name).value_or("");
}

std::string Peer::Upgrade(std::string_view extra_lines) {
  std::string head = ReadHead();
  std::string key = HeaderOf(head, "Sec-WebSocket-Key");
  Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
       websocket::AcceptFor(key) + "\r\n" + std::string(extra_lines) + "\r\n");
  return head;
}

namespace {

// One client frame from whatever read_exact reads (n bytes, or false).
template <class ReadExact>
std::optional<ClientFrame> ParseClientFrame(ReadExact read_exact) {
  unsigned char h[2];
  if (!read_exact(reinterpret_cast<char*>(h), 2)) return std::nullopt;
  ClientFrame f;
  f.fin = (h[0] & 0x80) != 0;
  f.rsv = h[0] & 0x70;
  f.opcode = h[0] & 0x0f;
  f.masked = (h[1] & 0x80) != 0;
  uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    unsigned char ext[8];
    // 126 announces a 2-byte length and 127 an 8-byte one, both big-endian: 01 00 gives 256.
    size_t n = len == 126 ? 2 : 8;
    if (!read_exact(reinterpret_cast<char*>(ext), n)) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
  }
  // Checked before resize, so a bogus length cannot cause a huge allocation.
  if (len > (64u << 20)) return std::nullopt;  // more than any test sends
  if (f.masked && !read_exact(reinterpret_cast<char*>(f.mask), 4)) return std::nullopt;
  f.payload.resize(len);
  if (!read_exact(f.payload.data(), len)) return std::nullopt;
  if (f.masked) {
    // The 4-byte key repeats, so byte 5 is combined with mask[1].
    for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.mask[i & 3]);
  }
  return f;
}

}  // namespace

std::optional<ClientFrame> Peer::ReadFrame() {
  return ParseClientFrame([this](char* buf, size_t n) { return ReadExact(buf, n); });
}

// All reads for the frame share one deadline; it does not start again with each part.
std::optional<ClientFrame> ReadClientFrame(net::Stream& stream, platform::Deadline deadline) {
  return ParseClientFrame([&](char* buf, size_t n) {
    while (n > 0) {
      auto r = stream.Read(buf, n, deadline);
      if (!r.ok() || *r == 0) return false;
      buf += *r;
      n -= *r;
    }
    return true;
  });
}

void Peer::ShutdownWrite() {
  if (fd_ >= 0) testsupport::ShutdownSending(fd_);
}

// Consumes the byte if one does arrive, so a later ReadFrame would start one byte late.
bool Peer::AtEof() {
  char c;
  return !ReadExact(&c, 1);
}

void Peer::Drain() {
  char buf[4096];
  while (ReadExact(buf, 1)) {
  }
}

// Uses the shortest length form and leaves the mask bit clear: 125 gives 7d, 126 gives 7e 00 7e,
// and 65536 gives 7f followed by eight bytes.
std::string FrameHead(uint8_t first_byte, uint64_t length) {
  std::string out(1, static_cast<char>(first_byte));
  if (length < 126) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  }
  return out;
}

std::string Frame(uint8_t first_byte, std::string_view payload) {
  return FrameHead(first_byte, payload.size()).append(payload);
}

std::string RawDeflate(std::string_view in) {
  z_stream z{};
  // Negative window bits select raw DEFLATE, without the zlib header and checksum.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // A sync flush ends on a byte boundary with an empty stored block, whose last four bytes are the
  // tail removed below.
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  out.resize(out.size() - 4);  // the sender drops the 00 00 ff ff tail
  return out;
}

std::string ClosePayload(int code, std::string_view reason) {
  // 1000 becomes 03 e8.
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  out.append(reason);
  return out;
}

TestServer::TestServer(Script script, int connections, const std::string& cert_file, const std::string& key_file)
    : script_(std::move(script)) {
  listen_fd_ = testsupport::ListenLoopback(&port_);
  if (!cert_file.empty()) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::abort();
    }
  }
  // Started last, because Run uses the listener and ctx_. The socket already listens, so clients
  // can connect as soon as the constructor returns.
  thread_ = std::thread([this, connections] { Run(connections); });
}

TestServer::~TestServer() {
  stopping_ = true;
  // Joined before the listener and ctx_ are released, since the thread uses both. A script still
  // running is waited for.
  thread_.join();
  testsupport::CloseSocket(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string TestServer::Url(std::string_view path) const {
  return std::string(ctx_ != nullptr ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestServer::Run(int connections) {
  for (int i = 0; i < connections && !stopping_; ++i) {
    // Polled, so that the destructor's stopping_ is seen within 50 ms.
    bool ready = false;
    if (!testsupport::WaitReadable(&listen_fd_, &ready, 1, 50)) {
      // Undoes the loop's increment, so an idle poll does not use up a connection.
      --i;
      continue;
    }
    int fd = testsupport::AcceptOn(listen_fd_);
    if (fd < 0) return;
    // Set before the handshake, so a client that stays silent there cannot block the thread for
    // good.
    testsupport::SetTimeouts(fd, 20);
    testsupport::SetNoDelay(fd);
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        testsupport::CloseSocket(fd);
        // A failed handshake does count as one of the connections.
        continue;
      }
    }
    // Destroyed at the end of the iteration, which closes the connection before the next accept.
    Peer peer(fd, ssl);
    script_(peer);
  }
}

}  // namespace wstest
