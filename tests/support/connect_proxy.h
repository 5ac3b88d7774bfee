// An HTTP CONNECT proxy for tests on 127.0.0.1. It records each CONNECT
// target and tunnels the bytes either to a fixed local port (so a client
// asking for "discord.com:443" reaches a test server) or, without one, to
// the target itself when that is 127.0.0.1; other targets get 502.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "listener.h"

namespace testsupport {

class ConnectProxy {
 public:
  // route_port 0: tunnel to the requested 127.0.0.1 target.
  explicit ConnectProxy(int route_port = 0);
  ~ConnectProxy();  // stops accepting, ends the tunnels and joins their threads
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return listener_.port(); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The targets of the CONNECT requests so far ("discord.com:443").
  std::vector<std::string> targets();

 private:
  void Tunnel(int client_fd);

  int route_port_;
  std::mutex mu_;  // guards targets_
  std::vector<std::string> targets_;
  Listener listener_;  // last: its threads use the members above
};

}  // namespace testsupport
