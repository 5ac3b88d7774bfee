/*
 * Tracks sockets in two maps: sockets_ holds the entries, and connections_ leads from an address
 * text to its socket. A socket enters through Opened, becomes a connection when Identify gives it
 * an id, is counted by Take and Leave, and goes in Closed. A hold pairs socket and id, so it
 * matches nothing once the descriptor is reused.
 */
#include "discord/rest/connection_book.h"

#include <algorithm>
#include <utility>

namespace discord::rest {

ConnectionBook::ConnectionBook(ConnectedProbe connected) : connected_(std::move(connected)) {}

std::string ConnectionBook::Addresses(std::string_view local_ip, int local_port, std::string_view remote_ip,
                                      int remote_port) {
  return std::string(local_ip) + " " + std::to_string(local_port) + " " + std::string(remote_ip) + " " +
         std::to_string(remote_port);
}

void ConnectionBook::Opened(Socket fd, Place* place, OpenSockets& opener) {
  Entry& e = sockets_[fd];
  e = Entry{};
  e.connection.place = place;
  e.opener = &opener;
  opener.push_back(fd);
}

std::optional<ConnectionBook::Gone> ConnectionBook::Closed(Socket fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return std::nullopt;
  Entry& e = it->second;
  if (e.opener != nullptr) std::erase(*e.opener, fd);
  std::optional<Gone> gone;
  if (e.connection.id != 0) {
    connections_.erase(e.addresses);
    gone = Gone{e.connection.place, e.connection.id};
  }
  sockets_.erase(it);
  return gone;
}

void ConnectionBook::Disown(OpenSockets& own) {
  for (Socket fd : own) {
    auto it = sockets_.find(fd);
    // Closed may run long after the transfer and its list are gone; a null opener keeps it from
    // touching that list.
    if (it != sockets_.end()) it->second.opener = nullptr;
  }
  own.clear();
}

ConnectionBook::Socket ConnectionBook::Find(const std::string& addresses) const {
  auto it = connections_.find(addresses);
  return it == connections_.end() ? platform::kBadRawSocket : it->second;
}

bool ConnectionBook::Idle(Socket fd) const {
  auto it = sockets_.find(fd);
  return it != sockets_.end() && it->second.connection.id != 0 && it->second.connection.users == 0;
}

ConnectionBook::Socket ConnectionBook::Identify(const OpenSockets& own, const std::string& addresses, bool h2) {
  for (Socket fd : own) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end()) continue;
    Entry& e = it->second;
    if (e.connection.id != 0 || !connected_(fd)) continue;
    e.connection.id = ++last_id_;
    e.connection.h2 = h2;
    e.addresses = addresses;
    connections_[addresses] = fd;
    return fd;
  }
  return platform::kBadRawSocket;
}

// The fd must already be in the book, since operator[] would add an empty entry for an unknown
// one. Leave any earlier hold first, or its user stays counted.
const ConnectionBook::Connection& ConnectionBook::Take(Socket fd, Hold& hold) {
  Connection& c = sockets_[fd].connection;
  ++c.users;
  hold.socket = fd;
  hold.id = c.id;
  return c;
}

void ConnectionBook::Leave(Hold& hold) {
  if (Connection* c = Mutable(hold)) {
    --c->users;
    if (hold.keeps) c->stays = false;
  }
  // With the id cleared, a second Leave finds no connection and cannot lower the count twice.
  hold.id = 0;
  hold.keeps = false;
}

const ConnectionBook::Connection* ConnectionBook::Of(const Hold& hold) const {
  auto it = sockets_.find(hold.socket);
  if (hold.id == 0 || it == sockets_.end() || it->second.connection.id != hold.id) return nullptr;
  return &it->second.connection;
}

ConnectionBook::Connection* ConnectionBook::Mutable(const Hold& hold) {
  return const_cast<Connection*>(std::as_const(*this).Of(hold));
}

bool ConnectionBook::Keep(Hold& hold, const Place* place, size_t max_idle, size_t taken_over) {
  // Starts at 1 for this transfer's own connection, which is in use and not yet marked, so the
  // loop skips it. With max_idle 2 and taken_over 1, two others give 3 and it stays; three give 4
  // and it does not.
  size_t idle_after = 1;
  for (const auto& [fd, e] : sockets_) {
    const Connection& c = e.connection;
    if (c.place == place && c.id != 0 && (c.users == 0 || c.stays)) ++idle_after;
  }
  Connection* own = Mutable(hold);
  if (idle_after > max_idle + taken_over || own == nullptr) return false;
  own->stays = true;
  hold.keeps = true;
  return true;
}

}  // namespace discord::rest
