// The HTTPS client's books on curl's sockets, driven by the events curl's
// callbacks report, without curl: each row is a script of steps and what
// each step gives.
#include "discord/rest/connection_book.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "row_name.h"

namespace {

using discord::rest::ConnectionBook;
using discord::rest::Place;

// One step of a script and what it gives ("" for steps that give nothing):
//   open T S [P]    transfer T opens socket S for place P (1 unless given)
//   up S            socket S's TCP connection is established
//   ready T A [h2]  T is about to send on the connection curl names A, as the
//                   client's ready callback asks: "S#N/U" (socket S,
//                   connection N, now with U users), or "-" when T is on no
//                   connection the book knows (its request is stopped)
//   idle S          whether S is a connection no transfer runs on: yes, no
//   on T            T's connection: "S#N/U", or "-" once it is gone
//   own T           T's open sockets: "S S ..."
//   leave T         T leaves its connection (curl starts it over)
//   end T           T leaves curl: it leaves its connection, its sockets no
//                   longer name it, and its list of them is gone
//   close S         curl closes S: "#N" when connection N ended, "-" else
//   keep T M Q      an HTTP/1.1 answer on T, at most M idle and Q requests
//                   waiting for its place: whether its connection stays
struct Step {
  std::string step;
  std::string gives;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// The client's side of the book: its transfers and places.
class Script {
 public:
  Script() : book_([this](ConnectionBook::Socket fd) { return up_.count(fd) > 0; }) {}

  std::string Run(const std::string& step) {
    std::istringstream in(step);
    std::string verb, name;
    in >> verb;
    if (verb == "up") {
      up_.insert(Number(in));
      return "";
    }
    if (verb == "idle") return book_.Idle(Number(in)) ? "yes" : "no";
    if (verb == "close") {
      auto gone = book_.Closed(Number(in));
      return gone ? "#" + std::to_string(gone->id) + (gone->place == &places_[0] ? "" : " of place 2") : "-";
    }
    in >> name;
    Transfer& t = transfers_[name];
    if (verb == "open") {
      const ConnectionBook::Socket fd = Number(in);
      int place = 1;
      in >> place;
      t.place = &places_[place - 1];
      book_.Opened(fd, t.place, *t.sockets);
      return "";
    }
    if (verb == "ready") {
      std::string addresses, protocol;
      in >> addresses >> protocol;
      // As the client's ready callback composes it.
      book_.Leave(t.hold);
      ConnectionBook::Socket fd = book_.Find(addresses);
      if (fd == platform::kBadRawSocket) fd = book_.Identify(*t.sockets, addresses, protocol == "h2");
      if (fd == platform::kBadRawSocket) return "-";
      const ConnectionBook::Connection& c = book_.Take(fd, t.hold);
      return Show(fd, c) + (c.h2 ? " h2" : "");
    }
    if (verb == "on") {
      const ConnectionBook::Connection* c = book_.Of(t.hold);
      return c == nullptr ? "-" : Show(t.hold.socket, *c);
    }
    if (verb == "own") {
      std::string list;
      for (ConnectionBook::Socket fd : *t.sockets) list += (list.empty() ? "" : " ") + std::to_string(fd);
      return list;
    }
    if (verb == "leave") {
      book_.Leave(t.hold);
      return "";
    }
    if (verb == "end") {
      book_.Disown(*t.sockets);
      book_.Leave(t.hold);
      t.sockets.reset();  // a socket closed later must not touch it
      return "";
    }
    if (verb == "keep") {
      size_t max_idle = 0, queued = 0;
      in >> max_idle >> queued;
      return book_.Keep(t.hold, t.place, max_idle, queued) ? "yes" : "no";
    }
    ADD_FAILURE() << "unknown step " << step;
    return "";
  }

 private:
  struct Transfer {
    Place* place = nullptr;
    std::unique_ptr<ConnectionBook::OpenSockets> sockets = std::make_unique<ConnectionBook::OpenSockets>();
    ConnectionBook::Hold hold;
  };

  static ConnectionBook::Socket Number(std::istringstream& in) {
    int fd = -1;
    in >> fd;
    return static_cast<ConnectionBook::Socket>(fd);
  }
  static std::string Show(ConnectionBook::Socket fd, const ConnectionBook::Connection& c) {
    return std::to_string(fd) + "#" + std::to_string(c.id) + "/" + std::to_string(c.users);
  }

  Place places_[2];
  std::set<ConnectionBook::Socket> up_;
  ConnectionBook book_;
  std::map<std::string, Transfer> transfers_;
};

class ConnectionBookTest : public testing::TestWithParam<Case> {};

TEST_P(ConnectionBookTest, FollowsTheScript) {
  Script script;
  for (const Step& s : GetParam().steps) EXPECT_EQ(script.Run(s.step), s.gives) << s.step;
}

const Case kCases[] = {
    {"a new connection is the transfer's socket that connected",
     {{"open a 5", ""}, {"open a 6", ""}, {"up 6", ""}, {"own a", "5 6"}, {"ready a X h2", "6#1/1 h2"}}},
    {"none of its sockets connected: on no connection",
     {{"open a 5", ""}, {"ready a X", "-"}, {"on a", "-"}}},
    {"a known connection is found by its addresses and shared",
     {{"open a 5", ""}, {"up 5", ""}, {"ready a X h2", "5#1/1 h2"}, {"ready b X", "5#1/2 h2"},
      {"idle 5", "no"}, {"end a", ""}, {"end b", ""}, {"idle 5", "yes"}, {"ready c X", "5#1/1 h2"}}},
    {"a socket that is a connection already is no new one",
     // X is curl's name for a's connection; Y names one still being set up.
     {{"open a 5", ""}, {"up 5", ""}, {"ready a X", "5#1/1"}, {"ready a Y", "-"}, {"idle 5", "yes"}}},
    {"a transfer ready again leaves the connection it was on",
     {{"open a 5", ""}, {"up 5", ""}, {"ready a X", "5#1/1"}, {"open a 6", ""}, {"up 6", ""},
      {"ready a Y", "6#2/1"}, {"idle 5", "yes"}, {"leave a", ""}, {"idle 6", "yes"}, {"on a", "-"}}},
    {"a closed connection ends for its place and is forgotten",
     {{"open a 5 2", ""}, {"up 5", ""}, {"ready a X", "5#1/1"}, {"close 5", "#1 of place 2"},
      {"own a", ""}, {"on a", "-"}, {"ready b X", "-"}}},
    {"a descriptor used again is a new connection",
     {{"open a 5", ""}, {"up 5", ""}, {"ready a X", "5#1/1"}, {"close 5", "#1"}, {"open b 5", ""},
      {"up 5", ""}, {"ready b X", "5#2/1"}, {"on a", "-"}, {"leave a", ""}, {"on b", "5#2/1"}}},
    {"closing a socket that carried no request ends no connection",
     {{"open a 5", ""}, {"open a 6", ""}, {"close 5", "-"}, {"own a", "6"}, {"close 9", "-"}}},
    {"the sockets of a transfer that ended no longer name it",
     {{"open a 5", ""}, {"open a 6", ""}, {"up 5", ""}, {"ready a X", "5#1/1"}, {"end a", ""},
      {"close 6", "-"}, {"idle 5", "yes"}, {"close 5", "#1"}}},
    {"HTTP/1.1 connections stay up to the idle limit",
     // Each answer counts the place's idle connections, those that kept
     // transfers leave behind, and its own.
     {{"open a 5", ""}, {"up 5", ""}, {"ready a X", "5#1/1"}, {"open b 6", ""}, {"up 6", ""},
      {"ready b Y", "6#2/1"}, {"open c 7", ""}, {"up 7", ""}, {"ready c Z", "7#3/1"},
      {"keep a 2 0", "yes"}, {"keep b 2 0", "yes"}, {"keep c 2 0", "no"},
      // Requests waiting for the place take over a connection each.
      {"keep c 2 1", "yes"}}},
    {"only the place's own connections count",
     {{"open a 5 2", ""}, {"up 5", ""}, {"ready a X", "5#1/1"}, {"end a", ""}, {"open b 6", ""},
      {"up 6", ""}, {"ready b Y", "6#2/1"}, {"keep b 1 0", "yes"}}},
    {"a connection stays for the transfer that kept it only",
     // Two transfers on one connection (as after a start-over): the one that
     // did not keep it leaves, and it still stays for the other.
     {{"open a 5", ""}, {"up 5", ""}, {"ready a X", "5#1/1"}, {"ready b X", "5#1/2"}, {"keep a 1 0", "yes"},
      {"leave b", ""}, {"open c 6", ""}, {"up 6", ""}, {"ready c Y", "6#2/1"}, {"keep c 1 0", "no"}}},
    {"a kept connection that started over is not kept",
     // b leaves the connection it kept when curl starts it over: that one
     // no longer stays for b, and counts as idle only for having no users.
     {{"open a 5", ""}, {"up 5", ""}, {"ready a X", "5#1/1"}, {"ready b X", "5#1/2"}, {"keep b 1 0", "yes"},
      {"leave b", ""}, {"open c 6", ""}, {"up 6", ""}, {"ready c Y", "6#2/1"}, {"keep c 1 0", "yes"}}},
    {"a connection closed before its answer is not kept",
     {{"open a 5", ""}, {"up 5", ""}, {"ready a X", "5#1/1"}, {"close 5", "#1"}, {"keep a 5 0", "no"}}},
};
INSTANTIATE_TEST_SUITE_P(Table, ConnectionBookTest, testing::ValuesIn(kCases), testsupport::RowName());

}  // namespace
