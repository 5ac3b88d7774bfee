// A connected byte stream (plain TCP or TLS): the transport under the
// WebSocket connection (blocking reads and writes with deadlines) and under
// the HTTPS client (PolledStream: reads and writes that never wait, driven
// by a thread that waits on many sockets at once).
//
// Threads: one reader and one writer may use a stream at the same time;
// CloseNow may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "platform/socket.h"

namespace net {

class Stream {
 public:
  virtual ~Stream() = default;
  // Waits for at least one byte and reads at most n; 0 means the peer ended
  // the stream. Fails with the network or TLS layer's text, "i/o timeout"
  // past the deadline, or "use of closed network connection" after CloseNow.
  virtual base::Result<size_t> Read(char* buf, size_t n, platform::Deadline deadline) = 0;
  // Writes every byte, or fails like Read.
  virtual base::Status Write(std::string_view bytes, platform::Deadline deadline) = 0;
  // Ends the connection at once (no TLS or other goodbye); blocked and later
  // reads and writes fail promptly.
  virtual void CloseNow() = 0;
};

// A stream for an event loop: ReadNow and WriteNow move what they can at
// once and never wait; the loop watches socket() and calls again when it is
// ready.
class PolledStream : public Stream {
 public:
  // What one ReadNow or WriteNow did: `bytes` moved, or none. A read that
  // moved none has met the end of the stream (`end`) or waits for the socket
  // to be readable, or writable when `want_write` (TLS may need either
  // direction for either call).
  struct Moved {
    size_t bytes = 0;
    bool end = false;
    bool want_write = false;
  };
  // Fail with the texts of Read and Write. A write that returned want_write
  // or waits to read is called again with the same bytes at the start of
  // `bytes` (more may follow them).
  virtual base::Result<Moved> ReadNow(char* buf, size_t n) = 0;
  virtual base::Result<Moved> WriteNow(std::string_view bytes) = 0;
  // The connection's socket, to be watched.
  virtual platform::Socket& socket() = 0;
  // The application protocol the TLS handshake agreed on ("h2",
  // "http/1.1"), or "" when none was (plain TCP, or a server that ignored
  // the offer).
  virtual std::string_view protocol() const = 0;
};

// Blocking helpers over a non-blocking socket, used by the proxy handshakes
// and the plain stream.
base::Result<size_t> ReadSome(platform::Socket& sock, char* buf, size_t n, platform::Deadline deadline);
base::Status WriteAll(platform::Socket& sock, std::string_view bytes, platform::Deadline deadline);

// The stream over a plain TCP connection.
std::unique_ptr<PolledStream> NewTcpStream(std::unique_ptr<platform::Socket> sock);

}  // namespace net
