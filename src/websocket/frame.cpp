/*
 * Encodes the client's masked frames and decodes the server's bytes step by step, keeping partial
 * state between calls. Feed gathers a header, has CheckStart vet its first two bytes, moves the
 * payload into the message or control buffer, and lets FrameDone turn the finished frame into an
 * event. FailWith and a valid close frame end the reader for good. A caller with a large payload
 * pending may fill the message directly through PayloadSpace, then CommitPayload, then Feed again.
 */
#include "websocket/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "text/utf8.h"
#include "websocket/close_code.h"

namespace websocket {

void AppendFrame(std::string& out, Opcode opcode, std::string_view payload, const uint8_t mask[4]) {
  size_t start = out.size();
  size_t n = payload.size();
  // The length takes 0, 2 or 8 extra bytes and the mask 4: a payload of 300 bytes gets a header of
  // 2 + 2 + 4 = 8, with the length sent as 0x01 0x2c.
  size_t header = 2 + (n < 126 ? 0 : n <= 0xffff ? 2 : 8) + 4;
  out.resize(start + header + n);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
  *p++ = static_cast<unsigned char>(0x80 | static_cast<uint8_t>(opcode));  // FIN
  if (n < 126) {
    *p++ = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xffff) {
    *p++ = 0x80 | 126;
    *p++ = static_cast<unsigned char>(n >> 8);
    *p++ = static_cast<unsigned char>(n);
  } else {
    *p++ = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) *p++ = static_cast<unsigned char>(static_cast<uint64_t>(n) >> shift);
  }
  std::memcpy(p, mask, 4);
  p += 4;
  // Mask eight bytes at a time; the mask repeats every four bytes.
  const auto* in = reinterpret_cast<const unsigned char*>(payload.data());
  uint64_t wide;
  // Loading and storing through memcpy keeps memory order, so the XOR gives the same bytes on any
  // byte order and needs no alignment.
  unsigned char m8[8] = {mask[0], mask[1], mask[2], mask[3], mask[0], mask[1], mask[2], mask[3]};
  std::memcpy(&wide, m8, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= wide;
    std::memcpy(p + i, &w, 8);
  }
  // i is a multiple of 8 here, so i & 3 starts again at mask[0]: of 13 bytes, the last five use
  // mask bytes 0, 1, 2, 3, 0.
  for (; i < n; ++i) p[i] = in[i] ^ mask[i & 3];
}

FrameEvent FrameReader::FailWith(FrameEvent::Kind kind, std::string reason) {
  FrameEvent ev;
  ev.kind = kind;
  ev.data = std::move(reason);
  state_ = State::kFinished;
  finished_ = ev;
  message_ = std::string();
  control_ = std::string();
  return ev;
}

FrameEvent FrameReader::CheckStart() {
  const unsigned b0 = header_[0], b1 = header_[1];
  fin_ = (b0 & 0x80) != 0;
  const unsigned rsv = b0 & 0x70;
  const unsigned op = b0 & 0x0f;
  const unsigned len7 = b1 & 0x7f;
  const bool data = op == 0x1 || op == 0x2;
  bool compressed = false;
  // RSV1 counts only on a text or binary start; a continuation carrying it is refused even inside
  // a compressed message.
  if (rsv == 0x40 && allow_compressed_ && data) {
    compressed = true;
  } else if (rsv != 0) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", rsv);
    return FailWith(FrameEvent::Kind::kProtocolError, std::string("unexpected reserved bits 0x") + hex);
  }
  // Control frames skip the in_message_ test, so a ping may arrive between two fragments.
  switch (op) {
    case 0x8:
    case 0x9:
    case 0xA:
      if (len7 > 125) return FailWith(FrameEvent::Kind::kProtocolError, "control frame length > 125");
      if (!fin_) return FailWith(FrameEvent::Kind::kProtocolError, "control frame not final");
      break;
    case 0x1:
    case 0x2:
      if (in_message_) return FailWith(FrameEvent::Kind::kProtocolError, "message start before final message frame");
      break;
    case 0x0:
      if (!in_message_) return FailWith(FrameEvent::Kind::kProtocolError, "continuation after final message frame");
      break;
    default:
      return FailWith(FrameEvent::Kind::kProtocolError, "unknown opcode " + std::to_string(op));
  }
  if ((b1 & 0x80) != 0) return FailWith(FrameEvent::Kind::kProtocolError, "incorrect mask flag");
  opcode_ = static_cast<Opcode>(op);
  // Continuations inherit the kind and compression of the starting frame, and control frames leave
  // them untouched.
  if (data) {
    in_message_ = true;
    message_text_ = op == 0x1;
    message_compressed_ = compressed;
  }
  // Feed compares this total with the bytes it holds: 4 for a 16-bit length, 10 for a 64-bit one.
  header_need_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
  return {};
}

FrameEvent FrameReader::FrameDone() {
  FrameEvent ev;
  switch (opcode_) {
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kContinuation:
      // The default event is kNeedMore, which sends Feed on to the next header while message_
      // keeps the fragments so far.
      if (!fin_) return ev;
      ev.kind = FrameEvent::Kind::kMessage;
      ev.text = message_text_;
      ev.compressed = message_compressed_;
      ev.data = std::move(message_);
      // A moved-from string has no specified content, and both the next append and the size check
      // rely on an empty one.
      message_ = std::string();
      in_message_ = false;
      return ev;
    case Opcode::kPing:
    case Opcode::kPong:
      ev.kind = opcode_ == Opcode::kPing ? FrameEvent::Kind::kPing : FrameEvent::Kind::kPong;
      ev.data = std::move(control_);
      control_.clear();
      return ev;
    case Opcode::kClose:
      break;
  }
  if (control_.empty()) {
    ev.close_code = kCloseNoStatus;
  } else {
    if (control_.size() < 2) return FailWith(FrameEvent::Kind::kProtocolError, "invalid close code");
    // Big-endian: 0x03 0xe8 gives 1000. The casts matter where char is signed, as 0xe8 would
    // otherwise turn negative.
    ev.close_code = static_cast<unsigned char>(control_[0]) << 8 | static_cast<unsigned char>(control_[1]);
    if (!IsAcceptedCloseCode(ev.close_code)) return FailWith(FrameEvent::Kind::kProtocolError, "invalid close code");
    ev.data = control_.substr(2);
    if (!text::ValidUtf8(ev.data)) {
      return FailWith(FrameEvent::Kind::kProtocolError, "invalid utf8 payload in close frame");
    }
  }
  ev.kind = FrameEvent::Kind::kClose;
  state_ = State::kFinished;
  finished_ = ev;
  return ev;
}

FrameEvent FrameReader::Feed(std::string_view bytes, size_t* consumed) {
  size_t pos = 0;
  auto done = [&](FrameEvent ev) {
    *consumed = pos;
    return ev;
  };
  for (;;) {
    // Nothing is consumed once finished; the stored event is simply returned again.
    if (state_ == State::kFinished) return done(finished_);
    if (state_ == State::kHeader) {
      size_t take = std::min(header_need_ - header_have_, bytes.size() - pos);
      std::memcpy(header_ + header_have_, bytes.data() + pos, take);
      header_have_ += take;
      pos += take;
      if (header_have_ < header_need_) return done({});
      // After CheckStart asks for an extended length, header_need_ is above 2, so the first two
      // bytes are not checked twice.
      if (header_have_ == 2 && header_need_ == 2) {  // first two bytes, not yet checked
        FrameEvent ev = CheckStart();
        if (ev.kind != FrameEvent::Kind::kNeedMore) return done(std::move(ev));
        if (header_need_ > 2) continue;  // an extended length follows
      }
      uint64_t length = header_[1] & 0x7f;
      if (header_need_ > 2) {
        length = 0;
        for (size_t i = 2; i < header_need_; ++i) length = length << 8 | header_[i];
      }
      header_have_ = 0;
      header_need_ = 2;
      bool is_data = static_cast<uint8_t>(opcode_) < 0x8;
      // The message, fragments so far included, must stay within the limit
      // (which also refuses a length with the top bit set). Control frames
      // were held to 125 bytes above.
      if (is_data && length > max_message_ - message_.size()) {
        // With a 64 MiB limit and 60 MiB already joined, a 5 MiB continuation exceeds the 4 MiB
        // left and stops here, before its payload is stored. The subtraction cannot wrap, since
        // message_ never outgrows the limit.
        return done(FailWith(FrameEvent::Kind::kTooBig, "message too big"));
      }
      remaining_ = length;
      state_ = State::kPayload;
    }
    // State::kPayload
    if (remaining_ > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, bytes.size() - pos));
      std::string& target = static_cast<uint8_t>(opcode_) < 0x8 ? message_ : control_;
      target.append(bytes.data() + pos, take);
      pos += take;
      remaining_ -= take;
      if (remaining_ > 0) return done({});
    }
    // Must come before FrameDone, which may set kFinished. An empty payload, or one completed by
    // CommitPayload, gets here without taking any bytes.
    state_ = State::kHeader;
    FrameEvent ev = FrameDone();
    if (ev.kind != FrameEvent::Kind::kNeedMore) return done(std::move(ev));
  }
}

uint64_t FrameReader::PendingPayload() const {
  // Control payloads report 0 because they belong in control_, while PayloadSpace writes to
  // message_.
  return state_ == State::kPayload && static_cast<uint8_t>(opcode_) < 0x8 ? remaining_ : 0;
}

char* FrameReader::PayloadSpace(size_t n) {
  n = static_cast<size_t>(std::min<uint64_t>(n, PendingPayload()));
  size_t have = message_.size();
  // n is already cut to what the frame still lacks, so the reserve covers the resize below. With
  // 100 KiB held and 1 MiB pending, it reserves 400 KiB.
  if (have + n > message_.capacity()) {
    // Grow fourfold of what has arrived, never past the announced rest, so
    // that a large message is copied about once while it grows.
    message_.reserve(static_cast<size_t>(std::min<uint64_t>(have + PendingPayload(), std::max(4 * have, have + n))));
  }
  message_.resize(have + n);
  space_ = n;
  return message_.data() + have;
}

void FrameReader::CommitPayload(size_t written) {
  written = std::min(written, space_);
  // Drops the unwritten tail: of 16384 bytes handed out and 5000 written, 11384 go. Committing 0
  // after a failed read removes all the filler.
  message_.resize(message_.size() - (space_ - written));
  remaining_ -= written;
  space_ = 0;
}


}  // namespace websocket
