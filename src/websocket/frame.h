// The WebSocket frame format (RFC 6455 section 5) as pure functions on
// bytes: an encoder for the client's masked frames and a reader that turns
// the server's bytes into whole messages and control frames, checking every
// rule a client must enforce. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "websocket/limits.h"

namespace websocket {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Appends one final frame carrying payload, masked with mask (clients must
// mask every frame, each with a fresh mask).
void AppendFrame(std::string& out, Opcode opcode, std::string_view payload, const uint8_t mask[4]);

// What a server's bytes amounted to, one event at a time.
struct FrameEvent {
  enum class Kind {
    kNeedMore,       // all bytes consumed, nothing complete yet
    kMessage,        // data: the whole message (fragments joined)
    kPing,           // data: the payload
    kPong,           // data: the payload
    kClose,          // close_code (1005 when absent), data: the reason
    kProtocolError,  // data: the reason, e.g. "control frame not final"
    kTooBig,         // the message is over the size limit
  };
  Kind kind = Kind::kNeedMore;
  bool text = false;        // kMessage: text (else binary)
  bool compressed = false;  // kMessage: sent with per-message compression
  int close_code = 0;
  std::string data;
};

// Reads server frames from a byte stream in pieces of any size. Header
// bytes are kept until complete; payloads grow as their bytes arrive, so a
// hostile length never causes a large allocation up front. A data frame
// whose length would take its message (all fragments together) over
// max_message gives kTooBig ("message too big") as soon as its header is
// read. After a close, a protocol error or kTooBig the reader is finished
// and reports the same kind again.
class FrameReader {
 public:
  // allow_compressed: per-message compression was agreed, so the first
  // frame of a data message may carry the reserved bit RSV1.
  explicit FrameReader(bool allow_compressed = false, size_t max_message = kMaxMessageBytes)
      : allow_compressed_(allow_compressed), max_message_(max_message) {}

  // Consumes a prefix of bytes (*consumed tells how much) up to the end of
  // the first complete event, and returns that event or kNeedMore.
  FrameEvent Feed(std::string_view bytes, size_t* consumed);

  // A way around one copy for large payloads: the bytes still expected in
  // the current data frame's payload (0 when not inside one), room for up to
  // n of them at the end of the message, and how many were written there.
  // Call Feed (with no bytes if need be) afterwards for the next event.
  uint64_t PendingPayload() const;
  char* PayloadSpace(size_t n);
  void CommitPayload(size_t written);

 private:
  enum class State { kHeader, kPayload, kFinished };
  FrameEvent FailWith(FrameEvent::Kind kind, std::string reason);
  FrameEvent CheckStart();   // checks the first two header bytes
  FrameEvent FrameDone();    // a frame's payload is complete

  bool allow_compressed_;
  size_t max_message_;
  State state_ = State::kHeader;
  FrameEvent finished_;      // repeated once finished
  unsigned char header_[14];
  size_t header_have_ = 0;
  size_t header_need_ = 2;
  // The frame being read.
  bool fin_ = false;
  Opcode opcode_ = Opcode::kContinuation;
  uint64_t remaining_ = 0;
  size_t space_ = 0;         // bytes handed out by PayloadSpace, not yet committed
  // The data message being assembled across frames.
  bool in_message_ = false;
  bool message_text_ = false;
  bool message_compressed_ = false;
  std::string message_;
  std::string control_;      // payload of the control frame being read
};

}  // namespace websocket
