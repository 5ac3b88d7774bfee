/*
 * Joins two in-process endpoints through one shared block: Write appends to the other side's
 * inbox, Read drains its own, and one mutex and one condition variable cover both directions. Each
 * change of state wakes every waiter, which then tests its own condition again, so a blocked call
 * notices data, room, an end of writes or a close. Both endpoints hold the block by shared_ptr, so
 * it outlives whichever is destroyed first.
 */
#include "memory_stream.h"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace testsupport {

struct MemoryStream::Shared {
  explicit Shared(size_t capacity) : capacity(capacity) {}
  const size_t capacity;
  std::mutex mu;
  std::condition_variable changed;  // notified on every change of the state below
  struct Side {
    std::string inbox;        // bytes written to this side, not read yet
    // Reading advances this index instead of erasing the front, so the unread bytes are
    // inbox.size() - inbox_pos.
    size_t inbox_pos = 0;
    bool writes_ended = false;  // this side will write no more
    bool closed = false;        // CloseNow on this side
  };
  Side sides[2];  // guarded by mu
};

namespace {

const char* const kClosedText = "use of closed network connection";

// Waits on cv until ready() or the deadline; false when the deadline passed.
template <class Ready>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, platform::Deadline deadline,
             Ready ready) {
  // No deadline means waiting without limit. With one, wait_until returns ready()'s last value, so
  // a condition met just as time runs out still counts.
  if (!deadline) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, *deadline, ready);
}

}  // namespace

MemoryStream::MemoryStream(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

MemoryStream::~MemoryStream() { CloseNow(); }

base::Result<size_t> MemoryStream::Read(char* buf, size_t n, platform::Deadline deadline) {
  std::unique_lock lock(shared_->mu);
  Shared::Side& me = shared_->sides[side_];
  const Shared::Side& peer = shared_->sides[1 - side_];
  auto unread = [&] { return me.inbox.size() - me.inbox_pos; };
  if (!WaitFor(shared_->changed, lock, deadline,
               [&] { return me.closed || unread() > 0 || peer.writes_ended || peer.closed; })) {
    return base::Error("i/o timeout", base::ErrorCode::kTimeout);
  }
  // Tested before the bytes: a side that closed itself gets the error even with data left in its
  // inbox.
  if (me.closed) return base::Error(kClosedText, base::ErrorCode::kClosed);
  size_t take = std::min(n, unread());
  std::memcpy(buf, me.inbox.data() + me.inbox_pos, take);
  me.inbox_pos += take;
  if (me.inbox_pos == me.inbox.size()) {
    me.inbox.clear();
    me.inbox_pos = 0;
  }
  // Wakes a writer on the other side that is waiting for room.
  shared_->changed.notify_all();
  return take;  // 0 once the peer has ended or gone and everything is read
}

base::Status MemoryStream::Write(std::string_view bytes, platform::Deadline deadline) {
  std::unique_lock lock(shared_->mu);
  const Shared::Side& me = shared_->sides[side_];
  Shared::Side& peer = shared_->sides[1 - side_];
  const size_t capacity = shared_->capacity;
  auto room = [&] {
    size_t unread = peer.inbox.size() - peer.inbox_pos;
    // With capacity 8 and 5 bytes unread this gives 3; the min keeps the unsigned subtraction from
    // wrapping.
    return capacity == 0 ? SIZE_MAX : capacity - std::min(capacity, unread);
  };
  // Each pass hands over what fits: with capacity 4, ten bytes go as 4, 4 and 2 while the peer
  // drains. The deadline bounds the whole call, and a failure can leave earlier parts delivered.
  for (;;) {
    if (!WaitFor(shared_->changed, lock, deadline,
                 [&] { return me.closed || me.writes_ended || peer.closed || room() > 0; })) {
      return base::Error("i/o timeout", base::ErrorCode::kTimeout);
    }
    if (me.closed || me.writes_ended) return base::Error(kClosedText, base::ErrorCode::kClosed);
    if (peer.closed) return base::Error("write: broken pipe");
    if (bytes.empty()) return base::OkStatus();
    size_t take = std::min(bytes.size(), room());
    peer.inbox.append(bytes.data(), take);
    bytes.remove_prefix(take);
    shared_->changed.notify_all();
  }
}

void MemoryStream::CloseNow() {
  std::lock_guard lock(shared_->mu);
  shared_->sides[side_].closed = true;
  shared_->sides[side_].writes_ended = true;
  shared_->changed.notify_all();
}

void MemoryStream::EndWrites() {
  std::lock_guard lock(shared_->mu);
  shared_->sides[side_].writes_ended = true;
  shared_->changed.notify_all();
}

size_t MemoryStream::UnreadByPeer() const {
  std::lock_guard lock(shared_->mu);
  const Shared::Side& peer = shared_->sides[1 - side_];
  return peer.inbox.size() - peer.inbox_pos;
}

MemoryStreamPair MakeMemoryStreamPair(size_t capacity) {
  auto shared = std::make_shared<MemoryStream::Shared>(capacity);
  return {std::make_unique<MemoryStream>(shared, 0), std::make_unique<MemoryStream>(shared, 1)};
}

}  // namespace testsupport
