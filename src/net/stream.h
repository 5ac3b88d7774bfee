// A connected byte stream (plain TCP or TLS), the transport under the
// WebSocket connection.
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

// Blocking helpers over a non-blocking socket, used by the proxy handshakes
// and the plain stream.
base::Result<size_t> ReadSome(platform::Socket& sock, char* buf, size_t n, platform::Deadline deadline);
base::Status WriteAll(platform::Socket& sock, std::string_view bytes, platform::Deadline deadline);

// The stream over a plain TCP connection.
std::unique_ptr<Stream> NewTcpStream(std::unique_ptr<platform::Socket> sock);

}  // namespace net
