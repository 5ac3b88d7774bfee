/*
 * Moves bytes between a stream and the protocol that a subclass puts on it. A ready socket leads
 * to Read, which hands each chunk to OnBytes, then to Flush, which lets Produce add output and
 * writes until the stream takes no more. A failure in either ends in Close, after which both do
 * nothing.
 */
#include "http/conn.h"

namespace http {

Conn::Conn(ConnOwner& owner, Place* place, std::unique_ptr<net::PolledStream> stream, uint64_t id,
           const ConnSettings& settings, std::string* read_buffer)
    : owner_(owner),
      settings_(settings),
      place_(place),
      stream_(std::move(stream)),
      id_(id),
      read_buffer_(read_buffer),
      idle_since_(Clock::now()) {}

Conn::~Conn() = default;

bool Conn::WantsWrite() const {
  if (closed_) return false;
  return read_wants_write_ || (out_pos_ < out_.size() && write_wants_write_);
}

void Conn::Queue(std::string_view bytes) {
  if (out_pos_ == out_.size()) {
    out_.clear();
    out_pos_ = 0;
  }
  // With 10 bytes queued and 4 written, out_ keeps all 10 and out_pos_ stays 4: new bytes land
  // behind the 6 still waiting.
  out_.append(bytes);
  appended_ += bytes.size();
}

void Conn::OnReady(bool readable, bool writable, Clock::time_point now) {
  if (closed_) return;
  if (readable || (writable && read_wants_write_)) Read(now);
  if (!closed_) Flush();
}

void Conn::Read(Clock::time_point now) {
  read_wants_write_ = false;
  // Reads until the stream has nothing more now: a TLS record may hold
  // more than one read takes, and the socket says nothing of what the TLS
  // layer keeps.
  for (;;) {
    std::string& buf = *read_buffer_;
    auto r = stream_->ReadNow(buf.data(), buf.size());
    if (!r.ok()) return Close(r.error());
    if (r->bytes == 0) {
      if (r->end) {
        base::Status st = OnEnd();
        // Even an orderly end needs an error, for FailAll to pass to exchanges still open.
        return Close(st.ok() ? base::Error("EOF") : st.error());
      }
      read_wants_write_ = r->want_write;
      return;
    }
    if (base::Status st = OnBytes(std::string_view(buf.data(), r->bytes), now); !st.ok()) return Close(st.error());
    // OnBytes can close the connection and still return ok.
    if (closed_) return;
  }
}

void Conn::Flush() {
  if (closed_) return;
  if (base::Status st = Produce(); !st.ok()) return Close(st.error());
  write_wants_write_ = false;
  while (out_pos_ < out_.size()) {
    auto r = stream_->WriteNow(std::string_view(out_).substr(out_pos_));
    if (!r.ok()) return Close(r.error());
    if (r->bytes == 0) {
      write_wants_write_ = r->want_write;
      return;
    }
    out_pos_ += r->bytes;
    written_ += r->bytes;
  }
  out_.clear();
  out_pos_ = 0;
}

void Conn::Close(const base::Error& failure) {
  if (closed_) return;
  // Set first, so a Close reached again from FailAll or the owner returns at once.
  closed_ = true;
  stream_->CloseNow();
  FailAll(failure);
  owner_.Changed(*this);
}

}  // namespace http
