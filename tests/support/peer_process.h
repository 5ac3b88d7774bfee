// Test peers from Debian packages (a Python WebSocket server, tinyproxy,
// microsocks) run as child processes for the length of one test.
#pragma once

#include <string>
#include <vector>

namespace wstest {

class PeerProcess {
 public:
  // Starts program with args; its stdout is readable with ReadLine.
  PeerProcess(const std::string& program, const std::vector<std::string>& args);
  ~PeerProcess();  // SIGTERM, then waits for the child; SIGKILL after 5 s
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  bool started() const { return pid_ > 0; }
  // The next line of the child's stdout ("" at EOF or after 20 s).
  std::string ReadLine();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
};

bool IsExecutable(const std::string& path);
// Waits (up to 20 s) until something accepts connections on the port.
bool WaitForPort(int port);
// The peers' folder of this source tree.
std::string PeersDir();

}  // namespace wstest
