#include "websocket/conn.h"

#include <openssl/rand.h>

#include "websocket/close_code.h"
#include "websocket/inflate.h"
#include "net/dial.h"
#include "net/http_head.h"

namespace websocket {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// One TLS record at most; the room handed out is zero-filled first, so it
// is kept close to what one read brings.
constexpr size_t kDirectReadStep = 16 * 1024;
// Longest upgrade answer head accepted.
constexpr size_t kMaxHeadSize = 64 * 1024;
// The write deadline of pongs and of the close frames sent on errors.
constexpr auto kControlWriteWait = std::chrono::seconds(1);

std::string CloseCodeBytes(int code) {
  if (code == kCloseNoStatus) return {};
  return {static_cast<char>((code >> 8) & 0xff), static_cast<char>(code & 0xff)};
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& url, const Headers& extra_headers,
                                               const DialSettings& settings) {
  const platform::Deadline deadline = platform::Clock::now() + settings.limit;
  auto parsed = net::ParseUrl(url);
  if (!parsed.ok() || (parsed->scheme != "ws" && parsed->scheme != "wss") || parsed->user || parsed->password) {
    return base::Error("malformed ws or wss URL");
  }
  const bool tls = parsed->scheme == "wss";
  auto stream = net::DialStream(*parsed, parsed->PortOr(tls ? "443" : "80"), tls, deadline, settings.env);
  if (!stream.ok()) return stream.error();

  auto key = NewKey();
  if (!key.ok()) return key.error();
  if (auto st = (*stream)->Write(BuildUpgradeRequest(*parsed, *key, extra_headers), deadline); !st.ok()) return st.error();

  // The answer's head, and whatever frames the server sent right after it.
  std::string got;
  std::optional<size_t> head_end;
  while (!(head_end = net::FindHeadEnd(got))) {
    if (got.size() > kMaxHeadSize) return base::Error("websocket: bad handshake");
    size_t have = got.size();
    got.resize(have + 4096);
    auto n = (*stream)->Read(got.data() + have, 4096, deadline);
    if (!n.ok()) return n.error();
    got.resize(have + *n);
    if (*n == 0) return base::Error("unexpected EOF");
  }
  auto upgrade = CheckUpgradeResponse(std::string_view(got).substr(0, *head_end), *key);
  if (!upgrade.ok()) return upgrade.error();
  return std::unique_ptr<Conn>(new Conn(std::move(*stream), upgrade->compression, got.substr(*head_end)));
}

Conn::Conn(std::unique_ptr<net::Stream> stream, bool compression, std::string pending)
    : stream_(std::move(stream)), reader_(compression) {
  buf_ = std::move(pending);
  buf_end_ = buf_.size();
  if (buf_.size() < kReadChunk) buf_.resize(kReadChunk);
}

Conn::~Conn() = default;

base::Result<Message> Conn::Fail(base::Error error) {
  read_error_ = error;
  return error;
}

void Conn::SendCloseForError(int code, const std::string& reason) {
  // Best effort: the read fails with the reason whether or not this arrives.
  (void)WriteFrame(Opcode::kClose, CloseCodeBytes(code) + reason, platform::Clock::now() + kControlWriteWait);
}

base::Result<Message> Conn::ReadMessage(platform::Deadline deadline) {
  if (read_error_) return *read_error_;
  bool direct_read = false;  // payload bytes went straight into the reader
  for (;;) {
    while (buf_pos_ < buf_end_ || direct_read) {
      direct_read = false;
      size_t used = 0;
      FrameEvent ev = reader_.Feed(std::string_view(buf_.data() + buf_pos_, buf_end_ - buf_pos_), &used);
      buf_pos_ += used;
      switch (ev.kind) {
        case FrameEvent::Kind::kNeedMore:
          break;
        case FrameEvent::Kind::kMessage: {
          Message m{ev.text ? MessageKind::kText : MessageKind::kBinary, std::move(ev.data)};
          if (ev.compressed) {
            auto plain = InflateMessage(m.data);
            if (!plain.ok()) {
              SendCloseForError(1002, plain.error().text());
              return Fail(base::Error("websocket: " + plain.error().text()));
            }
            m.data = std::move(*plain);
          }
          return m;
        }
        case FrameEvent::Kind::kPing: {
          auto st = WriteFrame(Opcode::kPong, ev.data, platform::Clock::now() + kControlWriteWait);
          // A pong that cannot go out after our close frame, or within its
          // second, is dropped; the connection's own checks notice trouble.
          if (!st.ok() && !st.Is(base::ErrorCode::kCloseSent) && !st.Is(base::ErrorCode::kTimeout)) return Fail(st.error());
          continue;
        }
        case FrameEvent::Kind::kPong:
          continue;
        case FrameEvent::Kind::kClose: {
          CloseHandler handler;
          {
            std::lock_guard lock(handler_mu_);
            handler = close_handler_;
          }
          if (handler) {
            handler(ev.close_code, ev.data);
          } else {
            // Best effort, as above.
            (void)WriteFrame(Opcode::kClose, CloseCodeBytes(ev.close_code), platform::Clock::now() + kControlWriteWait);
          }
          return Fail(base::Error(CloseErrorText(ev.close_code, ev.data), base::ErrorCode::kPeerClosed));
        }
        case FrameEvent::Kind::kProtocolError:
          SendCloseForError(1002, ev.data);
          return Fail(base::Error("websocket: " + ev.data));
        case FrameEvent::Kind::kTooBig:
          SendCloseForError(1009, ev.data);
          return Fail(base::Error("websocket: " + ev.data));
      }
    }
    buf_pos_ = buf_end_ = 0;
    if (reader_.PendingPayload() >= kReadChunk) {
      // Most of a large payload is still to come: read it straight into the
      // message, in steps, so that memory grows only as bytes arrive.
      char* space = reader_.PayloadSpace(kDirectReadStep);
      auto n = stream_->Read(space, static_cast<size_t>(std::min<uint64_t>(reader_.PendingPayload(), kDirectReadStep)),
                             deadline);
      reader_.CommitPayload(n.ok() ? *n : 0);
      if (!n.ok()) return Fail(n.error());
      if (*n == 0) return Fail(base::Error(CloseErrorText(kCloseAbnormal, "unexpected EOF")));
      direct_read = true;  // Feed with no bytes reports a frame completed this way
      continue;
    }
    if (buf_.size() < kReadChunk) buf_.resize(kReadChunk);
    auto n = stream_->Read(buf_.data(), buf_.size(), deadline);
    if (!n.ok()) return Fail(n.error());
    if (*n == 0) return Fail(base::Error(CloseErrorText(kCloseAbnormal, "unexpected EOF")));
    buf_end_ = *n;
  }
}

base::Status Conn::WriteFrame(Opcode opcode, std::string_view payload, platform::Deadline deadline) {
  std::lock_guard lock(write_mu_);
  if (close_sent_) return base::Error("websocket: close sent", base::ErrorCode::kCloseSent);
  if (write_error_) return *write_error_;
  uint8_t mask[4];
  if (RAND_bytes(mask, sizeof mask) != 1) return base::Error("websocket: no random bytes for the mask");
  frame_.clear();
  AppendFrame(frame_, opcode, payload, mask);
  if (opcode == Opcode::kClose) close_sent_ = true;
  auto st = stream_->Write(frame_, deadline);
  // Part of a frame may have gone out; nothing more can follow it.
  if (!st.ok()) write_error_ = st.error();
  if (frame_.capacity() > kReadChunk) frame_ = std::string();
  return st;
}

base::Status Conn::WriteText(std::string_view text) { return WriteFrame(Opcode::kText, text, std::nullopt); }

base::Status Conn::WriteClose(int code) { return WriteFrame(Opcode::kClose, CloseCodeBytes(code), std::nullopt); }

void Conn::SetCloseHandler(CloseHandler handler) {
  std::lock_guard lock(handler_mu_);
  close_handler_ = std::move(handler);
}

void Conn::CloseNow() { stream_->CloseNow(); }

}  // namespace websocket
