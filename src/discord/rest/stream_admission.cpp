#include "discord/rest/stream_admission.h"

#include <algorithm>

namespace discord::rest {

void StreamAdmission::Enqueue(RequestId id) { queue_.push_back(id); }

void StreamAdmission::EnqueueFront(RequestId id) { queue_.push_front(id); }

bool StreamAdmission::Dequeue(RequestId id) {
  auto it = std::find(queue_.begin(), queue_.end(), id);
  if (it == queue_.end()) return false;
  queue_.erase(it);
  return true;
}

int StreamAdmission::Room() const {
  int room = 0;
  for (const auto& [id, c] : connections_) {
    if (!c.h2 || !c.settled || c.closing) continue;
    // An idle connection may be gone: one request finds out.
    room += c.users == 0 ? 1 : std::max(0, c.limit - c.users);
  }
  return room;
}

std::vector<StreamAdmission::RequestId> StreamAdmission::Admit() {
  std::vector<RequestId> admitted;
  if (queue_.empty()) return admitted;
  size_t n = queue_.size();
  if (http1_) {
    n = std::min(n, in_curl_.size() < kMaxHttp1InFlight ? kMaxHttp1InFlight - in_curl_.size() : 0);
  } else {
    bool opening = false;
    for (const auto& [id, r] : in_curl_) {
      // curl has not yet placed what it was given last: wait for it to.
      if (r.connection == 0 && !r.opener) return admitted;
      opening = opening || r.opener;
    }
    bool unsettled = false;
    for (const auto& [id, c] : connections_) unsettled = unsettled || (c.h2 && !c.settled && !c.closing);
    n = std::min(n, static_cast<size_t>(Room()));
    // Every connection is full (or there is none): one request finds room
    // after all or opens a connection, unless one is on its way already.
    if (n == 0 && !opening && !unsettled) n = 1;
  }
  admitted.assign(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
  for (RequestId id : admitted) in_curl_[id] = InCurl{};
  return admitted;
}

void StreamAdmission::Opened(RequestId id) {
  auto it = in_curl_.find(id);
  if (it == in_curl_.end() || it->second.opener) return;
  InCurl& r = it->second;
  if (r.connection != 0) {
    // curl moved the request off its connection (a refused stream, a
    // connection found dead): that connection takes nothing more.
    if (auto c = connections_.find(r.connection); c != connections_.end()) c->second.closing = true;
    Leave(r);
  } else {
    // curl found no room on any connection: note what each carried. The
    // lesson is drawn once curl's finished requests are counted out (see
    // EndOfPass).
    for (const auto& [cid, c] : connections_) {
      if (c.h2 && c.settled && !c.closing) snapshot_[cid] = c.users;
    }
  }
  r.opener = true;
}

void StreamAdmission::EndOfPass() {
  // Counted now, a connection carries what curl saw when it chose: the
  // requests that ended in the pass were already off its books then.
  for (const auto& [cid, users] : beyond_) {
    auto it = connections_.find(cid);
    if (it == connections_.end() || users <= it->second.limit) continue;
    it->second.limit = users;  // it took more than we thought it could
    stream_limit_ = std::max(stream_limit_, users);
  }
  beyond_.clear();
  if (snapshot_.empty()) return;
  int learned = 0;
  for (const auto& [cid, users] : snapshot_) {
    auto it = connections_.find(cid);
    if (it == connections_.end() || it->second.closing) continue;
    Connection& c = it->second;
    if (users <= 0) {
      c.closing = true;  // passed over while idle: closed, or closing
      continue;
    }
    c.limit = std::min(c.limit, users);
    learned = std::max(learned, c.limit);
  }
  if (learned > 0) stream_limit_ = learned;
  snapshot_.clear();
}

void StreamAdmission::Reached(RequestId id, ConnectionId connection, Protocol protocol) {
  auto it = in_curl_.find(id);
  if (it == in_curl_.end()) return;
  InCurl& r = it->second;
  if (r.connection == connection) return;
  Leave(r);
  auto [entry, fresh] = connections_.try_emplace(connection);
  Connection& c = entry->second;
  if (fresh) {
    c.h2 = protocol == Protocol::kHttp2;
    c.settled = !c.h2;
    c.limit = stream_limit_;
    http1_ = http1_ || !c.h2;
  }
  ++c.users;
  // More than we thought it could take: curl knows better, but its count
  // may be lower than ours by the requests that ended in this pass.
  if (c.h2 && c.settled && c.users > c.limit) beyond_[connection] = std::max(beyond_[connection], c.users);
  r.connection = connection;
  r.opener = false;
}

void StreamAdmission::Answered(RequestId id) {
  auto it = in_curl_.find(id);
  if (it == in_curl_.end()) return;
  if (auto c = connections_.find(it->second.connection); c != connections_.end()) c->second.settled = true;
}

void StreamAdmission::Left(RequestId id) {
  auto it = in_curl_.find(id);
  if (it == in_curl_.end()) return;
  Leave(it->second);
  in_curl_.erase(it);
}

void StreamAdmission::Closed(ConnectionId connection) {
  connections_.erase(connection);
  snapshot_.erase(connection);
  beyond_.erase(connection);
  for (auto& [id, r] : in_curl_) {
    if (r.connection == connection) r.connection = 0;
  }
  // With no connection left, the place starts over: its protocol is
  // learned again from the next one.
  if (connections_.empty()) http1_ = false;
}

void StreamAdmission::Leave(InCurl& r) {
  if (r.connection == 0) return;
  if (auto c = connections_.find(r.connection); c != connections_.end()) --c->second.users;
  if (auto s = snapshot_.find(r.connection); s != snapshot_.end()) --s->second;
  if (auto b = beyond_.find(r.connection); b != beyond_.end()) --b->second;
  r.connection = 0;
}

}  // namespace discord::rest
