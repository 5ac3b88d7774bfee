/*
 * Runs a scripted WebSocket server on loopback, plain or TLS, for testing a client. TestServer
 * accepts connections one after another on its own thread and hands each to the script as a Peer.
 * The script usually begins with Upgrade, then reads client frames with ReadFrame and sends raw
 * bytes, which Frame and ClosePayload help to build. Since the script runs on the server thread,
 * the next connection is accepted only after it returns.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>

#include "websocket/handshake.h"
#include "net/http_head.h"

namespace wstest {

Peer::~Peer() { Close(); }

// SSL_free doesn't close a descriptor given through SSL_set_fd, so fd_ is closed separately.
// Resetting both members makes a second call harmless, such as the destructor's after an explicit
// Close.
void Peer::Close() {
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

bool Peer::Send(std::string_view bytes) {
  // One call may take only part of the bytes, so the rest is sent in further rounds.
  while (!bytes.empty()) {
    long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                             : send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// False on end of stream, error or timeout, even if some bytes have arrived. With n == 0 it
// succeeds without reading, as for an empty frame payload.
bool Peer::ReadExact(char* buf, size_t n) {
  while (n > 0) {
    long r = ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(n)) : recv(fd_, buf, n, 0);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string Peer::ReadHead() {
  std::string head;
  char c;
  // Reads byte by byte so that nothing after the blank line is consumed; those bytes belong to the
  // first frame.
  while (head.size() < 65536 && ReadExact(&c, 1)) {
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
  }
  return "";
}

std::string Peer::HeaderOf(std::string_view head, std::string_view name) {
  size_t eol = head.find("\r\n");
  // The parser wants a response, so the request line is swapped for a status line: "GET /
  // HTTP/1.1\r\nHost: x" becomes "HTTP/1.1 200 OK\r\nHost: x".
  std::string fake = "HTTP/1.1 200 OK" + std::string(head.substr(eol == std::string_view::npos ? head.size() : eol));
  auto parsed = net::ParseResponseHead(fake);
  if (!parsed.ok()) return "";
  return parsed->Header(name).value_or("");
}

// Each extra line must bring its own "\r\n", because the last one sent here ends the head.
std::string Peer::Upgrade(std::string_view extra_lines) {
  std::string head = ReadHead();
  std::string key = HeaderOf(head, "Sec-WebSocket-Key");
  Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
       websocket::AcceptFor(key) + "\r\n" + std::string(extra_lines) + "\r\n");
  return head;
}

std::optional<ClientFrame> Peer::ReadFrame() {
  unsigned char h[2];
  if (!ReadExact(reinterpret_cast<char*>(h), 2)) return std::nullopt;
  ClientFrame f;
  f.fin = (h[0] & 0x80) != 0;
  // Left in place, not shifted: RSV1 reads as 0x40.
  f.rsv = h[0] & 0x70;
  f.opcode = h[0] & 0x0f;
  f.masked = (h[1] & 0x80) != 0;
  uint64_t len = h[1] & 0x7f;
  if (len >= 126) {
    unsigned char ext[8];
    size_t n = len == 126 ? 2 : 8;
    if (!ReadExact(reinterpret_cast<char*>(ext), n)) return std::nullopt;
    len = 0;
    // Big-endian: the bytes 0x01 0x00 give 256.
    for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
  }
  // Checked before resize, so a bogus length can't cause a huge allocation.
  if (len > (64u << 20)) return std::nullopt;  // more than any test sends
  if (f.masked && !ReadExact(reinterpret_cast<char*>(f.mask), 4)) return std::nullopt;
  f.payload.resize(len);
  if (!ReadExact(f.payload.data(), len)) return std::nullopt;
  if (f.masked) {
    for (size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.mask[i & 3]);
  }
  return f;
}

// Half-close: the client sees end of stream, while this side can still read.
void Peer::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// Any failed read counts as the end; when there is data, one byte of it is consumed.
bool Peer::AtEof() {
  char c;
  return !ReadExact(&c, 1);
}

void Peer::Drain() {
  char buf[4096];
  while (ReadExact(buf, 1)) {
  }
}

// first_byte goes out unchanged, so a script can set any opcode and flag bits. The length has no
// mask bit: 300 is written as 126, 0x01, 0x2C.
std::string Frame(uint8_t first_byte, std::string_view payload) {
  std::string out(1, static_cast<char>(first_byte));
  size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(static_cast<uint64_t>(n) >> shift));
  }
  out.append(payload);
  return out;
}

// The code comes first, high byte first: 1000 is 0x03 0xE8.
std::string ClosePayload(int code, std::string_view reason) {
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  out.append(reason);
  return out;
}

TestServer::TestServer(Script script, int connections, const std::string& cert_file, const std::string& key_file)
    : script_(std::move(script)) {
  // OpenSSL writes to the socket with write(); a client that has left must
  // give this server an error, not kill the test program.
  signal(SIGPIPE, SIG_IGN);
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the kernel choose a free one, which getsockname reads back.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  if (!cert_file.empty()) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::abort();
    }
  }
  // Started last, as Run uses the socket and ctx_ set up above.
  thread_ = std::thread([this, connections] { Run(connections); });
}

TestServer::~TestServer() {
  // The flag is set before shutdown wakes a blocked accept4. Descriptor and context are released
  // only after join, when the thread can no longer use them.
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  close(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string TestServer::Url(std::string_view path) const {
  return std::string(ctx_ != nullptr ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestServer::Run(int connections) {
  for (int i = 0; i < connections && !stopping_; ++i) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // A silent client makes a read fail after 20 seconds instead of blocking the join forever.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        close(fd);
        // A failed TLS handshake still uses up one of the expected connections.
        continue;
      }
    }
    Peer peer(fd, ssl);
    script_(peer);
  }
}

}  // namespace wstest
