// A client WebSocket connection (RFC 6455) over TCP or TLS, with proxies
// from the environment.
//
// Threads: one thread at a time reads (ReadMessage); any number of threads
// write, serialised by the connection's write exclusion so that each frame
// goes out whole; CloseNow may be called from any thread at any time and
// ends a blocked ReadMessage promptly. Owned through std::unique_ptr.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "websocket/frame.h"
#include "websocket/handshake.h"
#include "net/proxy_env.h"
#include "net/stream.h"

namespace websocket {

enum class MessageKind { kText, kBinary };

// The largest message (after any decompression) a reader accepts: far
// above any real gateway payload, far below the machine's memory.
inline constexpr size_t kMaxMessageBytes = size_t{64} << 20;

struct Message {
  MessageKind kind;
  std::string data;
};

// What tests may change about a dial.
struct DialSettings {
  // One limit over name lookup, connecting, proxy tunnel, TLS and upgrade.
  std::chrono::milliseconds limit = std::chrono::seconds(45);
  net::EnvLookup env = net::GetEnv;  // where the proxy variables come from
};

class Conn {
 public:
  using CloseHandler = std::function<void(int code, const std::string& reason)>;

  // Opens a connection to a "ws" or "wss" address, sending the extra request
  // headers with the upgrade. Fails with "malformed ws or wss URL" (another
  // scheme, or a user name or password in the address), the proxy's texts
  // ("proxy: ..." or an HTTP proxy's reason phrase), the network or TLS
  // layer's text (also "i/o timeout" once the limit has passed),
  // "websocket: bad handshake" or "websocket: invalid compression
  // negotiation".
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& url, const Headers& extra_headers,
                                                  const DialSettings& settings = {});

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next whole message. Pings are answered (1 s write deadline), pongs
  // skipped. Fails with:
  //   - "websocket: close <code> (<meaning>): <reason>" for a close frame
  //     (after calling the close handler), with ErrorCode::kPeerClosed;
  //   - "websocket: close 1006 (abnormal closure): unexpected EOF" when the
  //     stream ends without one;
  //   - "websocket: <reason>" for a protocol error, after sending a close
  //     frame 1002 with the reason (1 s write deadline);
  //   - the network layer's text, e.g. after CloseNow, or "i/o timeout"
  //     (ErrorCode::kTimeout) once the deadline has passed.
  // Once failed, every later call fails the same way.
  base::Result<Message> ReadMessage(platform::Deadline deadline = std::nullopt);

  // One text message, without deadline.
  base::Status WriteText(std::string_view text);
  // A close frame carrying code (two bytes, big-endian; no payload for
  // 1005), without deadline. Afterwards every write fails with
  // "websocket: close sent".
  base::Status WriteClose(int code);

  // The reaction to a close frame from the peer, called by ReadMessage
  // before it fails. The default echoes the close code as RFC 6455 asks.
  void SetCloseHandler(CloseHandler handler);

  // Closes the network connection at once, without a close frame.
  void CloseNow();

 private:
  Conn(std::unique_ptr<net::Stream> stream, bool compression, std::string pending);
  base::Status WriteFrame(Opcode opcode, std::string_view payload, platform::Deadline deadline);
  base::Result<Message> Fail(base::Error error);
  void SendCloseForError(int code, const std::string& reason);

  std::unique_ptr<net::Stream> stream_;

  // Reader state: used only by the one reading thread.
  FrameReader reader_;
  std::string buf_;
  size_t buf_pos_ = 0;
  size_t buf_end_ = 0;
  std::optional<base::Error> read_error_;

  // The write exclusion: one frame goes out whole at a time.
  std::mutex write_mu_;
  bool close_sent_ = false;                // guarded by write_mu_
  std::optional<base::Error> write_error_;  // guarded by write_mu_; a broken write breaks the stream
  std::string frame_;                      // guarded by write_mu_; scratch for the encoded frame

  std::mutex handler_mu_;
  CloseHandler close_handler_;  // guarded by handler_mu_; empty means the default
};

}  // namespace websocket
