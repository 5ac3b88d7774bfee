#include "http/h1_conn.h"

namespace http {

void H1Conn::Assign(Exchange& ex) {
  ex_ = &ex;
  ex.conn = this;
  settled_ = false;
  reader_ = h1::ResponseReader(ex.method == "HEAD");
  request_start_ = appended();
  Queue(h1::RequestBytes(ex.method, ex.target, ex.authority, ex.fields,
                         ex.body ? std::optional<std::string_view>(*ex.body) : std::nullopt));
  request_end_ = appended();
}

void H1Conn::Quiet() {
  if (settled_ || ex_ != nullptr) return;
  settled_ = true;
  owner_.Changed(*this);
}

Exchange& H1Conn::Detach() {
  Exchange& ex = *ex_;
  ex_ = nullptr;
  ex.conn = nullptr;
  return ex;
}

void H1Conn::Abandon(Exchange& ex, base::Error failure) {
  if (ex_ != &ex) return;
  owner_.Finish(Detach(), std::move(failure));
  // What is left of the answer would come on this connection.
  Close(base::Error("abandoned"));
}

void H1Conn::Done(Clock::time_point now, bool keep) {
  owner_.Finish(Detach(), base::OkStatus());
  // A connection whose request has not gone out whole, or whose answer
  // leaves the connection undefined, is not used again.
  if (!keep || !reader_.keep_alive() || written() < request_end_) return Close(base::Error("done"));
  set_idle_since(now);
  owner_.Changed(*this);
}

base::Status H1Conn::OnBytes(std::string_view bytes, Clock::time_point now) {
  // Bytes while idle are not an answer to anything: the connection is not
  // to be trusted with another request.
  if (ex_ == nullptr) return base::Error("unexpected bytes on an idle connection");
  while (ex_ != nullptr) {
    auto ev = reader_.Next(bytes);
    if (!ev.ok()) return ev.error();
    switch (ev->kind) {
      case h1::ResponseReader::Event::kNeedMore:
        return base::OkStatus();
      case h1::ResponseReader::Event::kHead:
        if (!ex_->TakeHead(reader_.TakeHead())) {
          Done(now, false);  // the body is not wanted: the connection goes with it
          return base::OkStatus();
        }
        break;
      case h1::ResponseReader::Event::kBody:
        if (base::Status st = ex_->TakeBody(ev->body); !st.ok()) {
          owner_.Finish(Detach(), st);
          return base::Error("body refused");
        }
        break;
      case h1::ResponseReader::Event::kEnd:
        // Bytes beyond the answer belong to nothing.
        Done(now, bytes.empty());
        return base::OkStatus();
    }
  }
  return base::OkStatus();
}

base::Status H1Conn::OnEnd() {
  if (ex_ == nullptr) return base::OkStatus();
  auto ev = reader_.End();
  if (ev.ok()) {
    Done(Clock::now(), false);
    return base::OkStatus();
  }
  return ev.error();
}

void H1Conn::FailAll(const base::Error& failure) {
  if (ex_ == nullptr) return;
  Exchange& ex = Detach();
  // Nothing of it was written: it goes again. Once a byte of it was, the
  // server may have it: the failure is the outcome.
  if (written() <= request_start_ && !ex.head_seen) return owner_.Requeue(ex);
  owner_.Finish(ex, failure);
}

}  // namespace http
