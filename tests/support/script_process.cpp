/*
 * Forks a child that runs the script with two pipes as its standard input and output, and hands
 * the parent's ends to the caller.
 */
#include "script_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace testsupport {

ScriptProcess StartScript(const std::string& script, const std::vector<std::string>& args) {
  signal(SIGPIPE, SIG_IGN);
  // Everything the child needs is made before the fork.
  std::vector<const char*> argv = {"/usr/bin/python3", "-u", script.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  ScriptProcess p;
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return p;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return p;
  }
  p.pid = fork();
  if (p.pid == 0) {
    // The copies that dup2 makes lack close-on-exec, so 0 and 1 survive execv.
    dup2(in[0], 0);
    dup2(out[1], 1);
    close_range(3, ~0U, 0);
    execv(argv[0], const_cast<char* const*>(argv.data()));
    // Reached only when execv fails; _exit skips the exit handlers and buffered output copied from
    // the parent.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  p.to_child = in[1];
  p.from_child = out[0];
  return p;
}

}  // namespace testsupport
