/*
 * Carries many exchanges at once over one HTTP/2 connection, with nghttp2 doing the framing.
 * Assign submits a request and enters its stream in streams_; Produce lets nghttp2 turn what is
 * submitted into queued bytes; OnBytes feeds it what arrives, and the callbacks pass heads and
 * body pieces to the exchange. An exchange can end before its stream does: its pointer in the
 * entry is then null, and the entry stays, still using up room, until StreamClose removes it.
 * Exchanges the server cannot have processed go back to the owner by Requeue; the others end by
 * Finish.
 */
#include "http/h2_conn.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <vector>

#include "text/ascii.h"

namespace http {
namespace {

// The most header bytes one answer's head may have; a stream over it is
// reset, and its exchange fails.
constexpr size_t kMaxHeaderBytes = 256 * 1024;
// Flow-control windows offered to the server: for each stream, and for the
// connection as a whole. Large enough that a hundred answers of a few kB
// never wait for a window update.
constexpr int32_t kStreamWindow = 1 << 20;
// Sixteen streams can fill their 1 MiB windows before this one holds any stream back.
constexpr int32_t kConnectionWindow = 16 << 20;

// Copies nothing: the text behind both views must live until nghttp2_submit_request has made its
// own copies. The casts are there because nghttp2_nv has non-const pointers.
nghttp2_nv Field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// For stream 5 reset with CANCEL: "stream error: stream ID 5; CANCEL".
std::string StreamError(int32_t id, uint32_t code) {
  return "stream error: stream ID " + std::to_string(id) + "; " + nghttp2_http2_strerror(code);
}

}  // namespace

// nghttp2 calls these from within nghttp2_session_mem_recv and nghttp2_session_send, with the
// H2Conn as `user`. Trouble with one exchange is still answered with 0, or in Header with the
// temporary failure: other errors would end the session and every stream on it.
struct H2Callbacks {
  static H2Conn& Of(void* user) { return *static_cast<H2Conn*>(user); }

  // Takes all it is given, so nghttp2_session_send goes on until nothing more can be framed. Queue
  // advances appended(), from which BeforeFrameSend numbers the requests.
  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    Of(user).Queue(std::string_view(reinterpret_cast<const char*>(data), length));
    return static_cast<ssize_t>(length);
  }

  // A request's HEADERS frame is about to be made: its first byte gets the
  // next number.
  static int BeforeFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Conn& c = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it != c.streams_.end()) {
      it->second.first_byte = c.appended();
      it->second.framed = true;
    }
    return 0;
  }

  // A request's HEADERS that cannot go (the server's GOAWAY came first):
  // the request never left.
  static int FrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
    H2Conn& c = Of(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    Exchange* ex = it->second.ex;
    // Erased before the owner is told, so that a StreamClose for the same id finds nothing and the
    // exchange is not ended twice.
    c.streams_.erase(it);
    // Null when the exchange was abandoned while its HEADERS were still waiting.
    if (ex != nullptr) {
      ex->conn = nullptr;
      c.owner_.Requeue(*ex);
    }
    return 0;
  }

  // Each header block before the final head starts from an empty one, so the fields of an interim
  // answer do not mix with those of the real one. header_bytes is not reset: the limit covers all
  // of these blocks together.
  static int BeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Conn& c = Of(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it != c.streams_.end() && !it->second.final_head) it->second.head = ResponseHead{};
    return 0;
  }

  static int Header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2Conn& c = Of(user);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end() || it->second.final_head) return 0;  // unknown, or trailers
    H2Conn::Stream& s = it->second;
    // Each field counts for 32 bytes more than its text, so that a great many tiny fields reach
    // the limit too: a one-letter name with an empty value counts 33.
    s.header_bytes += namelen + valuelen + 32;
    if (s.header_bytes > kMaxHeaderBytes) {
      // Remembered for StreamClose, which would otherwise report only the code of the reset.
      s.headers_too_large = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      bool valid = v.size() == 3;
      for (char ch : v) {
        valid = valid && ch >= '0' && ch <= '9';
        status = status * 10 + (ch - '0');
      }
      // "404" builds up as 4, 40, 404. Anything malformed becomes 0, which FrameRecv refuses
      // because it is below 200.
      s.head.status = valid ? status : 0;
    } else if (!n.starts_with(":")) {
      s.head.headers.Add(std::string(n), std::string(v));
    }
    return 0;
  }

  // Runs once a frame is complete: for HEADERS, after Header has seen all its fields; for DATA,
  // after DataChunk has passed on the bytes. That is why the end of an answer is acted on here.
  static int FrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Conn& c = Of(user);
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        auto it = c.streams_.find(frame->hd.stream_id);
        if (it == c.streams_.end() || it->second.ex == nullptr) return 0;
        H2Conn::Stream& s = it->second;
        const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (!s.final_head) {
          if (s.head.status >= 100 && s.head.status < 200 && !end) return 0;  // interim; the real one follows
          // Left over here are a status of 0 and an interim answer that ends its stream, after
          // which no real one can follow.
          if (s.head.status < 200) {
            c.Refuse(frame->hd.stream_id, s, base::Error("http2: answer without a valid :status"));
            return 0;
          }
          s.final_head = true;
          s.head.version = "HTTP/2";
          s.head.status_text = StatusText(s.head.status);
          // The head is moved away; final_head, set before, keeps later header blocks from
          // touching it.
          if (!s.ex->TakeHead(std::move(s.head))) {
            // The body is not wanted: the stream goes, the connection stays.
            nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_CANCEL);
            c.End(s, base::OkStatus());
            return 0;
          }
        }
        // Reached for an answer without a body, and for trailers that close one.
        if (end) c.End(s, base::OkStatus());
        return 0;
      }
      case NGHTTP2_DATA: {
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
        auto it = c.streams_.find(frame->hd.stream_id);
        // The exchange is already gone when DataChunk refused the last piece, or when the caller
        // abandoned it.
        if (it == c.streams_.end() || it->second.ex == nullptr) return 0;
        c.End(it->second, base::OkStatus());
        return 0;
      }
      case NGHTTP2_GOAWAY:
        c.goaway_ = true;
        // With a last stream of 5, streams 1 to 5 may still be answered, while stream 7 was not
        // processed and can be sent again.
        c.goaway_last_ = frame->goaway.last_stream_id;
        c.owner_.Changed(c);
        return 0;
      case NGHTTP2_SETTINGS:
        // An ACK only confirms our own settings. The server's settings may change StreamLimit, and
        // with it Room.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
          c.settings_seen_ = true;
          c.owner_.Changed(c);
        }
        return 0;
      case NGHTTP2_PING:
        // Only the ACK ends the wait for a PING; other bytes that arrive meanwhile leave ping_out_
        // set.
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0 && c.ping_out_) {
          c.ping_out_ = false;
          c.owner_.Changed(c);
        }
        return 0;
      default:
        return 0;
    }
  }

  static int DataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Conn& c = Of(user);
    auto it = c.streams_.find(id);
    // Data can still arrive after we reset a stream; it is dropped.
    if (it == c.streams_.end() || it->second.ex == nullptr) return 0;
    H2Conn::Stream& s = it->second;
    if (!s.final_head) {
      c.Refuse(id, s, base::Error("http2: body before the answer's head"));
      return 0;
    }
    if (base::Status st = s.ex->TakeBody(std::string_view(reinterpret_cast<const char*>(data), len)); !st.ok()) {
      c.Refuse(id, s, st.error());
    }
    return 0;
  }

  static int StreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
    H2Conn& c = Of(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    // The entry leaves the map before the owner is told, so whatever the owner does next cannot
    // disturb the iterator or find a stream that is gone.
    H2Conn::Stream s = std::move(it->second);
    c.streams_.erase(it);
    // Null when the exchange has had its outcome already; then only the bookkeeping below is left.
    if (s.ex != nullptr) {
      Exchange& ex = *s.ex;
      ex.conn = nullptr;
      // Refused, or above the GOAWAY's last stream: not processed.
      const bool unprocessed = error_code == NGHTTP2_REFUSED_STREAM || (c.goaway_ && id > c.goaway_last_);
      // Once the caller has been shown a head, a second attempt could show it another, so the
      // exchange fails instead.
      if (unprocessed && !ex.head_seen) {
        c.owner_.Requeue(ex);
      } else if (s.headers_too_large) {
        c.owner_.Finish(ex, base::Error("http2: answer's header fields larger than " +
                                        std::to_string(kMaxHeaderBytes) + " bytes"));
      } else {
        c.owner_.Finish(ex, base::Error(error_code == NGHTTP2_NO_ERROR ? "http2: stream closed before its answer ended"
                                                                        : StreamError(id, error_code)));
      }
    }
    if (c.streams_.empty()) c.set_idle_since(Clock::now());
    c.owner_.Changed(c);
    return 0;
  }

  static ssize_t ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    H2Conn& c = Of(user);
    auto it = c.streams_.find(id);
    const std::string* body = static_cast<const std::string*>(source->ptr);
    if (it == c.streams_.end() || body == nullptr) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    H2Conn::Stream& s = it->second;
    // body_sent is where the last DATA frame stopped. A body of 40000 bytes asked for in pieces of
    // 16384 goes out as 16384, 16384 and 7232, the last with the EOF flag.
    const size_t n = std::min(length, body->size() - s.body_sent);
    std::copy_n(body->data() + s.body_sent, n, buf);
    s.body_sent += n;
    if (s.body_sent == body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Conn::H2Conn(ConnOwner& owner, Place* place, std::unique_ptr<net::PolledStream> stream, uint64_t id,
               const ConnSettings& settings, std::string* read_buffer, uint32_t assumed_streams)
    : Conn(owner, place, std::move(stream), id, settings, read_buffer), last_read_(Clock::now()) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_option* opt = nullptr;
  if (nghttp2_session_callbacks_new(&cb) != 0 || nghttp2_option_new(&opt) != 0) {
    if (cb != nullptr) nghttp2_session_callbacks_del(cb);
    return;  // no session: Produce fails and closes the connection
  }
  nghttp2_session_callbacks_set_send_callback(cb, &H2Callbacks::Send);
  nghttp2_session_callbacks_set_before_frame_send_callback(cb, &H2Callbacks::BeforeFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &H2Callbacks::FrameNotSend);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &H2Callbacks::BeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &H2Callbacks::Header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &H2Callbacks::FrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &H2Callbacks::DataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &H2Callbacks::StreamClose);
  // Stands in for the server's stream limit until its SETTINGS arrive; StreamLimit reads it
  // through the session.
  nghttp2_option_set_peer_max_concurrent_streams(opt, assumed_streams);
  if (nghttp2_session_client_new2(&session_, cb, this, opt) != 0) session_ = nullptr;
  // The session holds its own copy of the callbacks and options, so both can go whether or not it
  // was made.
  nghttp2_session_callbacks_del(cb);
  nghttp2_option_del(opt);
  if (session_ == nullptr) return;
  const nghttp2_settings_entry ours[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, ours, std::size(ours));
  // Stream 0 means the connection as a whole, which the SETTINGS entry above does not cover: that
  // one sets the window of single streams.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

H2Conn::~H2Conn() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

uint32_t H2Conn::StreamLimit() const {
  if (session_ == nullptr) return 0;
  return std::min(nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), kMaxStreams);
}

bool H2Conn::Retiring() const {
  return session_ == nullptr || goaway_ || !nghttp2_session_check_request_allowed(session_);
}

// Nothing new is put on a connection whose PING is unanswered, since it may be dead.
size_t H2Conn::Room() const {
  if (closed() || ping_out_ || Retiring()) return 0;
  const size_t limit = StreamLimit();
  // The server may lower its limit below what is open: with 60 streams and a limit of 50 the plain
  // difference would wrap to a huge number.
  return limit > streams_.size() ? limit - streams_.size() : 0;
}

void H2Conn::Assign(Exchange& ex) {
  std::vector<nghttp2_nv> nva;
  std::vector<std::string> lowered;  // header names, lower-case as HTTP/2 wants them
  // Needed, not just faster: nva points into these strings, and a growing vector would move short
  // ones, whose text lies inside the string object.
  lowered.reserve(ex.fields.size());
  nva.reserve(ex.fields.size() + 7);
  // HTTP/2 wants the fields that start with a colon ahead of all others.
  nva.push_back(Field(":method", ex.method));
  nva.push_back(Field(":scheme", ex.scheme));
  nva.push_back(Field(":authority", ex.authority));
  nva.push_back(Field(":path", ex.target));
  for (const Header& f : ex.fields) {
    lowered.push_back(text::ToAsciiLower(f.name));
    nva.push_back(Field(lowered.back(), f.value));
  }
  std::string length;
  if (ex.body || ex.method == "POST" || ex.method == "PUT" || ex.method == "PATCH") {
    length = std::to_string(ex.body ? ex.body->size() : 0);
    nva.push_back(Field("content-length", length));
  }
  nva.push_back(Field("accept-encoding", "gzip"));
  nghttp2_data_provider provider{};
  provider.source.ptr = ex.body ? &*ex.body : nullptr;
  provider.read_callback = &H2Callbacks::ReadBody;
  const int32_t id = session_ == nullptr ? -1
                                         : nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                                  ex.body ? &provider : nullptr, &ex);
  if (id < 0) {
    // No stream can be opened on it (its stream ids have run out): the
    // request goes elsewhere, and this connection takes no more.
    goaway_ = true;
    // No stream id is above INT32_MAX, so streams already open are not taken for unprocessed ones.
    goaway_last_ = INT32_MAX;
    owner_.Requeue(ex);
    owner_.Changed(*this);
    return;
  }
  ex.conn = this;
  // The silence that calls for a PING is counted from when it owes answers.
  if (streams_.empty()) last_read_ = std::max(last_read_, Clock::now());
  streams_[id].ex = &ex;
}

// Clears the entry's pointer before Finish, so the StreamClose that follows does not end the
// exchange again. The entry must still have its exchange.
void H2Conn::End(Stream& s, base::Status failure) {
  Exchange* ex = s.ex;
  s.ex = nullptr;
  ex->conn = nullptr;
  owner_.Finish(*ex, std::move(failure));
}

void H2Conn::Refuse(int32_t id, Stream& s, base::Error failure) {
  // Only submitted here; the frame is made by the next Produce. The other streams go on.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  End(s, std::move(failure));
}

void H2Conn::Abandon(Exchange& ex, base::Error failure) {
  for (auto& [id, s] : streams_) {
    // Refuse leaves the entry in the map, so calling it from inside the loop is fine. An exchange
    // that is not on this connection is left alone.
    if (s.ex == &ex) return Refuse(id, s, std::move(failure));
  }
}

// Returns when it wants to be called again, or nothing when there is nothing to wait for.
std::optional<Clock::time_point> H2Conn::Tick(Clock::time_point now) {
  if (closed()) return std::nullopt;
  if (ping_out_) {
    if (now - ping_sent_ >= settings_.ping_timeout) {
      Close(base::Error("http2: no answer to a PING within " +
                        std::to_string(settings_.ping_timeout.count()) + "ms"));
      return std::nullopt;
    }
    return ping_sent_ + settings_.ping_timeout;
  }
  if (streams_.empty()) return std::nullopt;
  // Last bytes at 10 s and a ping_after of 15 s: nothing is sent before 25 s, and bytes arriving
  // meanwhile move that on.
  if (now - last_read_ < settings_.ping_after) return last_read_ + settings_.ping_after;
  // It owes answers and has been silent: is the server still there?
  if (nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr) != 0) return std::nullopt;
  ping_out_ = true;
  ping_sent_ = now;
  // Room has just fallen to 0.
  owner_.Changed(*this);
  return ping_sent_ + settings_.ping_timeout;
}

base::Status H2Conn::OnBytes(std::string_view bytes, Clock::time_point now) {
  last_read_ = now;
  // Exchanges may finish inside this call. Replies nghttp2 owes the server, such as ACKs and
  // window updates, are only noted and go out with Produce.
  const ssize_t n = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (n < 0) return base::Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
  return base::OkStatus();
}

// In HTTP/2 each answer marks its own end, so the connection's end completes none and is reported
// as a failure.
base::Status H2Conn::OnEnd() { return base::Error(goaway_ ? "http2: server sent GOAWAY and closed the connection"
                                                          : "unexpected EOF"); }

base::Status H2Conn::Produce() {
  if (session_ == nullptr) return base::Error("http2: cannot make a session");
  // Can call FrameNotSend, and so hand exchanges back to the owner, before it returns.
  if (const int rc = nghttp2_session_send(session_); rc != 0) {
    return base::Error(std::string("http2: ") + nghttp2_strerror(rc));
  }
  // A session that has nothing more to do (after GOAWAY both ways, say)
  // ends the connection once its streams are done.
  if (streams_.empty() && !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
    return base::Error("http2: session ended");
  }
  return base::OkStatus();
}

void H2Conn::FailAll(const base::Error& failure) {
  // Taken out of the member first, so that the owner finds no streams here while it is being told.
  std::unordered_map<int32_t, Stream> streams = std::move(streams_);
  streams_.clear();
  std::vector<std::pair<int32_t, Stream*>> ordered;
  for (auto& [id, s] : streams) ordered.emplace_back(id, &s);
  // Stream ids rise in the order of the requests, which the hash map does not keep; sorted, they
  // go back in that order.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, s] : ordered) {
    if (s->ex == nullptr) continue;
    Exchange& ex = *s->ex;
    ex.conn = nullptr;
    // Never written, or above the GOAWAY's last stream: not processed.
    const bool unsent = !s->framed || written() <= s->first_byte || (goaway_ && id > goaway_last_);
    if (unsent && !ex.head_seen) {
      owner_.Requeue(ex);
    } else {
      owner_.Finish(ex, failure);
    }
  }
}

}  // namespace http
