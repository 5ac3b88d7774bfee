// Two net::Streams joined in memory, in the manner of Boost.Beast's
// test::stream: what one side writes, the other reads. They stand in for a
// TCP or TLS connection, so that a client over a net::Stream (a WebSocket
// Conn, the gateway) meets each situation of a race on purpose instead of
// by timing.
//
// Behaviour, as a socket's:
//   - Read blocks until bytes are there, the peer has ended its writes or
//     gone (0: end of stream, once the bytes are read), this side was
//     closed (CloseNow: "use of closed network connection", kClosed) or the
//     deadline passes ("i/o timeout", kTimeout).
//   - Write hands all bytes to the peer at once; with a capacity set, it
//     waits while the peer has that many bytes unread (a peer that does not
//     read), up to the deadline. It fails after CloseNow on this side
//     (kClosed) and once the peer has gone ("write: broken pipe").
//   - CloseNow ends both directions: blocked calls on this side fail at
//     once, the peer reads the end of the stream after the bytes already
//     sent to it.
// One reader and one writer may use each side at the same time, and
// CloseNow may come from any thread, as net::Stream allows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "net/stream.h"

namespace testsupport {

class MemoryStream final : public net::Stream {
 public:
  struct Shared;  // the state of both sides, behind one lock

  base::Result<size_t> Read(char* buf, size_t n, platform::Deadline deadline) override;
  base::Status Write(std::string_view bytes, platform::Deadline deadline) override;
  void CloseNow() override;

  // Ends this side's writing: the peer reads the end of the stream after the
  // bytes already written. This side can still read.
  void EndWrites();
  // Bytes this side has written that its peer has not read yet.
  size_t UnreadByPeer() const;

  MemoryStream(std::shared_ptr<Shared> shared, int side);
  ~MemoryStream() override;  // closes this side, as a socket's destructor would

 private:
  std::shared_ptr<Shared> shared_;
  int side_;  // 0 or 1; the peer is 1 - side_
};

struct MemoryStreamPair {
  std::unique_ptr<MemoryStream> client;
  std::unique_ptr<MemoryStream> server;
};

// A joined pair. capacity: how many unread bytes a writer may leave with its
// peer before Write waits (0: no limit).
MemoryStreamPair MakeMemoryStreamPair(size_t capacity = 0);

}  // namespace testsupport
