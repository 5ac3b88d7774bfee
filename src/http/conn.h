// A connection of the HTTPS transport: its stream, the bytes waiting to be
// written, and the protocol on top (h1_conn.h, h2_conn.h). The transport's
// I/O thread owns every connection and is the only thread that touches
// one: it watches the socket, and calls OnReady when it is ready.
//
// What went out is counted in bytes: every byte the protocol queues gets
// the next number (appended()), and written() is how many of them the
// stream has taken. A request whose first byte's number is not below
// written() has not left the client at all, and may go again elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/exchange.h"
#include "net/stream.h"

namespace http {

// What a connection tells the transport. Calls come from within the
// connection's own calls on the I/O thread; the transport acts on them
// (hands out requests, opens or closes connections) only after the call
// has returned.
class ConnOwner {
 public:
  virtual ~ConnOwner() = default;
  // The exchange has ended: with its answer (failure ok) or with failure,
  // for good. The connection has let go of it.
  virtual void Finish(Exchange& ex, base::Status failure) = 0;
  // Nothing of the exchange left the client, or the server refused it
  // unprocessed: it goes again. The connection has let go of it.
  virtual void Requeue(Exchange& ex) = 0;
  // The connection can take more, or has closed, or is idle.
  virtual void Changed(Conn& conn) = 0;
};

// Timings shared by the connections.
struct ConnSettings {
  // An HTTP/2 connection that owes answers and has read nothing for
  // ping_after is sent a PING; without its answer within ping_timeout the
  // connection is closed.
  std::chrono::milliseconds ping_after{5000};
  std::chrono::milliseconds ping_timeout{5000};
};

class Conn {
 public:
  Conn(ConnOwner& owner, Place* place, std::unique_ptr<net::PolledStream> stream, uint64_t id,
       const ConnSettings& settings, std::string* read_buffer);
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  uint64_t id() const { return id_; }
  Place* place() const { return place_; }
  virtual bool h2() const = 0;
  // How many more exchanges it takes now: 0 while closing, busy, or in
  // doubt (an unanswered PING).
  virtual size_t Room() const = 0;
  // Exchanges on it now.
  virtual size_t Load() const = 0;
  // It will take no new exchange ever again (HTTP/2 after GOAWAY).
  virtual bool Retiring() const { return false; }
  // Puts the exchange on it (Room() > 0); its bytes go out with Flush.
  virtual void Assign(Exchange& ex) = 0;
  // Ends the exchange on it with `failure` (its time is up): its HTTP/2
  // stream is reset, its HTTP/1.1 connection closed.
  virtual void Abandon(Exchange& ex, base::Error failure) = 0;
  // Timed checks at `now`; gives the time of the next one, if any.
  virtual std::optional<Clock::time_point> Tick(Clock::time_point now) {
    (void)now;
    return std::nullopt;
  }
  // A wait of the I/O thread watched this connection and found nothing.
  virtual void Quiet() {}

  // The socket was found ready: reads what there is (and acts on it), then
  // writes what waits.
  void OnReady(bool readable, bool writable, Clock::time_point now);
  // Writes what waits, as far as the stream takes it now.
  void Flush();
  // Ends the connection: its exchanges end with `failure`, or go again when
  // nothing of them left the client. Nothing more is read or written.
  void Close(const base::Error& failure);

  platform::Socket& socket() { return stream_->socket(); }
  bool closed() const { return closed_; }
  // Whether the I/O thread should wait for the socket to be writable.
  bool WantsWrite() const;
  // When it last fell idle (Load() 0).
  Clock::time_point idle_since() const { return idle_since_; }

 protected:
  // Queues bytes to be written.
  void Queue(std::string_view bytes);
  uint64_t appended() const { return appended_; }
  uint64_t written() const { return written_; }
  // Bytes read from the stream; a failure closes the connection with it.
  virtual base::Status OnBytes(std::string_view bytes, Clock::time_point now) = 0;
  // The stream has ended.
  virtual base::Status OnEnd() = 0;
  // The protocol's bytes that wait to be produced (HTTP/2 frames).
  virtual base::Status Produce() { return base::OkStatus(); }
  // Ends every exchange on it as Close describes.
  virtual void FailAll(const base::Error& failure) = 0;
  void set_idle_since(Clock::time_point t) { idle_since_ = t; }

  ConnOwner& owner_;
  const ConnSettings& settings_;

 private:
  void Read(Clock::time_point now);

  Place* const place_;
  const std::unique_ptr<net::PolledStream> stream_;
  const uint64_t id_;
  std::string* const read_buffer_;  // shared by the connections of one I/O thread
  std::string out_;         // bytes queued and not yet written, from out_pos_
  size_t out_pos_ = 0;
  uint64_t appended_ = 0;   // bytes ever queued
  uint64_t written_ = 0;    // bytes the stream has taken
  bool read_wants_write_ = false;   // the last read waits for the socket to be writable
  bool write_wants_write_ = false;  // the last write did
  bool closed_ = false;
  Clock::time_point idle_since_;
};

}  // namespace http
