// A Python script of the tests (the fake Discord, the HTTP/2 server) as a
// child process: /usr/bin/python3 -u <script> <args...>, with a pipe to its
// standard input and one from its standard output. POSIX only. The child
// holds none of the test program's other descriptors. A write to a script
// that has gone fails with an error instead of ending the test program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct ScriptProcess {
  pid_t pid = -1;        // < 0 when it could not be started
  int to_child = -1;     // its standard input
  int from_child = -1;   // its standard output
};

ScriptProcess StartScript(const std::string& script, const std::vector<std::string>& args);

}  // namespace testsupport
