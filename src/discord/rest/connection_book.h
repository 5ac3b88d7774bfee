// The HTTPS client's books on curl's sockets: which transfer and place each
// socket was opened for, which sockets became connections, how many
// transfers run on each, and whether an HTTP/1.1 connection stays once its
// transfer ends.
//
// Why: curl does not say which connection a transfer runs on. Its ready
// callback gives the connection's addresses and ports; a connection already
// known by them is the one, and otherwise a new connection is the
// transfer's own socket that is connected now (curl may have several open
// for it, trying addresses side by side). When it is neither, curl has
// attached the transfer to a connection still being set up (see
// stream_admission.h), and the caller stops the request before a byte of it
// goes out.
//
// Sockets are the system's handles (curl opens and closes them through the
// caller's callbacks); connections are numbered from 1 as they are first
// identified, so that a descriptor the system reuses is not taken for the
// connection it carried before. Not thread-safe: the HTTPS client's I/O
// thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "discord/rest/stream_admission.h"
#include "platform/raw_socket.h"

namespace discord::rest {

// Where requests go: a scheme, host, port and proxy, with the admission of
// its requests. The HTTPS client owns its places; the book only points at
// them.
struct Place {
  StreamAdmission admission;
};

class ConnectionBook {
 public:
  using Socket = platform::RawSocket;
  using ConnectionId = StreamAdmission::ConnectionId;
  // The sockets one transfer opened that curl has not closed, in the order
  // curl opened them. The transfer owns the list; the book keeps it up to
  // date from Opened to Disown.
  using OpenSockets = std::vector<Socket>;
  // Whether a socket's TCP connection is established.
  using ConnectedProbe = std::function<bool(Socket)>;

  // A connection: a socket that a transfer was ready on.
  struct Connection {
    ConnectionId id = 0;
    Place* place = nullptr;
    bool h2 = false;     // it speaks HTTP/2
    int users = 0;       // running transfers on it (HTTP/2: streams)
    bool stays = false;  // its HTTP/1.1 user leaves it idle when it ends
  };

  // What a running transfer holds of the connection it is on.
  struct Hold {
    Socket socket = platform::kBadRawSocket;
    ConnectionId id = 0;  // 0: none
    bool keeps = false;   // its connection is to stay once the transfer ends
  };

  // A connection that curl closed, for its place's admission to hear of.
  struct Gone {
    Place* place = nullptr;
    ConnectionId id = 0;
  };

  explicit ConnectionBook(ConnectedProbe connected = platform::RawSocketConnected);

  // The name curl's ready callback gives a connection by: "<local address>
  // <local port> <remote address> <remote port>".
  static std::string Addresses(std::string_view local_ip, int local_port, std::string_view remote_ip,
                               int remote_port);

  // curl opened fd for a transfer to place; it is added to the transfer's
  // list. A socket the book still had under that number is forgotten.
  void Opened(Socket fd, Place* place, OpenSockets& opener);
  // curl closes fd: it leaves its opener's list and the book. Returns the
  // connection that ends with it, if it was one; nothing for a socket the
  // book does not know.
  std::optional<Gone> Closed(Socket fd);
  // The transfer that owns `own` has left curl: those of its sockets that
  // curl keeps (as connections, for others) no longer name it, and the list
  // is emptied.
  void Disown(OpenSockets& own);

  // The socket of the connection known by addresses, or kBadRawSocket.
  Socket Find(const std::string& addresses) const;
  // Whether fd is a connection no transfer runs on.
  bool Idle(Socket fd) const;
  // A new connection, known from now on by addresses: the first of own that
  // is connected and not a connection yet, speaking HTTP/2 when h2. Returns
  // its socket, or kBadRawSocket when none of own is such a socket.
  Socket Identify(const OpenSockets& own, const std::string& addresses, bool h2);

  // A transfer goes on the connection fd (from Find or Identify): it counts
  // one user more, and hold names it.
  const Connection& Take(Socket fd, Hold& hold);
  // The transfer leaves its connection, if it still holds one: one user
  // less, and a connection it was to keep is no longer kept for it.
  void Leave(Hold& hold);
  // The connection the hold names, or nullptr once it is closed.
  const Connection* Of(const Hold& hold) const;

  // The final head of an HTTP/1.1 answer to a transfer to place is in:
  // whether the transfer's connection may stay once the transfer ends. It
  // may while the place would not have more than max_idle + taken_over idle
  // connections with it: those idle now, those that running transfers leave
  // behind, and this one (taken_over: requests waiting for the place take
  // over connections as they end, so those are not left idle). When it may,
  // it is marked to stay and the hold keeps it; false also when the
  // connection is closed already.
  bool Keep(Hold& hold, const Place* place, size_t max_idle, size_t taken_over);

 private:
  // A socket curl opened, from its opening until curl closes it.
  struct Entry {
    Connection connection;      // id 0 until a transfer is ready on it
    OpenSockets* opener = nullptr;  // its opener's list, while that transfer runs
    std::string addresses;      // set with connection.id
  };

  Connection* Mutable(const Hold& hold);

  ConnectedProbe connected_;
  std::unordered_map<Socket, Entry> sockets_;
  std::unordered_map<std::string, Socket> connections_;  // by Entry::addresses
  ConnectionId last_id_ = 0;
};

}  // namespace discord::rest
