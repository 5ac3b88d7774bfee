// A WebSocket server for tests, written from scratch on blocking sockets:
// it accepts connections on 127.0.0.1 and lets each test script exactly
// what goes over the wire, including bytes no real server would send. The
// frame helpers also serve the server's side of an in-memory stream.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "net/stream.h"

namespace wstest {

// A frame as the client sent it, unmasked.
struct ClientFrame {
  bool fin = false;
  int rsv = 0;
  int opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  std::string payload;
};

// One accepted connection, plain or TLS. Reads time out after 20 s, so a
// test that waits for bytes that never come fails instead of hanging.
class Peer {
 public:
  Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Peer();
  // The request head through its blank line, or "" on EOF/error.
  std::string ReadHead();
  // The value of a header in a request head ("" when absent).
  static std::string HeaderOf(std::string_view head, std::string_view name);
  // Reads the head and answers 101 with the right accept value, plus extra
  // header lines (each ending in "\r\n"). Returns the request head.
  std::string Upgrade(std::string_view extra_lines = "");
  bool Send(std::string_view bytes);
  bool ReadExact(char* buf, size_t n);
  std::optional<ClientFrame> ReadFrame();
  // True when the client ended the connection before sending anything more.
  bool AtEof();
  // Reads and drops everything until the client ends the connection.
  void Drain();
  void Close();  // ends the connection without a close frame
  // Ends the sending half only (plain connections): the client reads the
  // end of the stream and can still write.
  void ShutdownWrite();

 private:
  int fd_;
  SSL* ssl_;
};

// The next frame a client wrote into the server's side of a stream (e.g.
// an in-memory stream); nullopt at the end of the stream, on an error or
// past the deadline.
std::optional<ClientFrame> ReadClientFrame(net::Stream& stream, platform::Deadline deadline);

// A server frame with the first byte given in full (FIN, RSV, opcode), so
// that tests can set bits a server must not.
std::string Frame(uint8_t first_byte, std::string_view payload);
// Only the header of such a frame, announcing `length` payload bytes.
std::string FrameHead(uint8_t first_byte, uint64_t length);
// A message compressed as a permessage-deflate sender does (raw DEFLATE,
// without the final 00 00 ff ff).
// A close frame's payload: the code, big-endian, then the reason.
std::string ClosePayload(int code, std::string_view reason = "");
std::string RawDeflate(std::string_view in);

class TestServer {
 public:
  using Script = std::function<void(Peer&)>;
  // Accepts up to `connections` connections one after another, running the
  // script for each on the server's thread. With cert/key, speaks TLS.
  explicit TestServer(Script script, int connections = 1, const std::string& cert_file = "",
                      const std::string& key_file = "");
  ~TestServer();  // stops accepting and joins the server's thread
  int port() const { return port_; }
  std::string Url(std::string_view path = "/") const;

 private:
  void Run(int connections);
  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;  // accepts and runs scripts; owned and joined by this object
};

}  // namespace wstest
