// An HTTP/2 connection (RFC 9113) through libnghttp2: many exchanges at
// once, each a stream, up to what the server's SETTINGS allow.
//
// What went out, and what may go again: a stream's request has left the
// client once any byte of its HEADERS frame has been written. A stream the
// server refused (RST_STREAM REFUSED_STREAM), one above the last stream a
// GOAWAY names, and one whose frames were never written when the
// connection failed were not processed, and go again elsewhere; any other
// failure of a stream that was written is its exchange's outcome.
//
// Liveness: a connection that owes answers and has read nothing for a
// while is sent a PING (ConnSettings); until it is answered the connection
// takes no new streams, and without an answer in time it is closed.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "http/conn.h"

struct nghttp2_session;

namespace http {

class H2Conn final : public Conn {
 public:
  // assumed_streams: the streams it may open before the server's SETTINGS
  // say how many (what the server allowed on an earlier connection, or 100).
  H2Conn(ConnOwner& owner, Place* place, std::unique_ptr<net::PolledStream> stream, uint64_t id,
         const ConnSettings& settings, std::string* read_buffer, uint32_t assumed_streams);
  ~H2Conn() override;

  bool h2() const override { return true; }
  size_t Room() const override;
  size_t Load() const override { return streams_.size(); }
  bool Retiring() const override;
  void Assign(Exchange& ex) override;
  void Abandon(Exchange& ex, base::Error failure) override;
  std::optional<Clock::time_point> Tick(Clock::time_point now) override;
  // The server's limit on concurrent streams, as last announced (or assumed).
  uint32_t StreamLimit() const;
  // Whether the server's SETTINGS have arrived.
  bool settled() const { return settings_seen_; }
  // Whether a PING waits for its answer (it takes no new streams until then).
  bool in_doubt() const { return ping_out_; }

  // The most streams this client opens on one connection, whatever the
  // server allows.
  static constexpr uint32_t kMaxStreams = 1000;

 private:
  struct Stream {
    Exchange* ex = nullptr;    // null once its exchange has ended
    uint64_t first_byte = 0;   // the number of its HEADERS frame's first byte
    bool framed = false;       // its HEADERS frame has been made
    size_t body_sent = 0;      // bytes of the request body framed so far
    ResponseHead head;         // the head being received
    size_t header_bytes = 0;
    bool final_head = false;   // the final (non-1xx) head has come
    bool headers_too_large = false;
  };

  base::Status OnBytes(std::string_view bytes, Clock::time_point now) override;
  base::Status OnEnd() override;
  base::Status Produce() override;
  void FailAll(const base::Error& failure) override;

  // Lets go of the stream's exchange and ends it.
  void End(Stream& s, base::Status failure);
  // Resets the stream and ends its exchange with failure.
  void Refuse(int32_t id, Stream& s, base::Error failure);

  // nghttp2's callbacks (h2_conn.cpp); user_data is the connection.
  friend struct H2Callbacks;

  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, Stream> streams_;  // open streams, by id
  bool goaway_ = false;           // the server sent GOAWAY
  int32_t goaway_last_ = 0;       // the last stream it names
  bool settings_seen_ = false;
  bool ping_out_ = false;         // a PING waits for its answer
  Clock::time_point ping_sent_;
  Clock::time_point last_read_;
};

}  // namespace http
