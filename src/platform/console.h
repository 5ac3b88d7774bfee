// Console output. Each call hands its bytes to the operating system at once,
// in one write where the system allows it; write failures are ignored,
// including a console whose reader has gone (a closed pipe), which never
// ends the process.
#pragma once

#include <string_view>

namespace platform {

void WriteStdout(std::string_view bytes);
void WriteStderr(std::string_view bytes);

// Called once at start-up, before any other thread exists. Afterwards a
// write to a pipe or socket whose reader has gone fails with an error
// instead of ending the process. The console functions above and the
// socket layer already write that way; this covers the code of libraries
// that does not (the system's resolver sends DNS queries over TCP with
// plain writes). POSIX: SIGPIPE is ignored. Systems that have no such
// signal (Windows, where the write just fails) do nothing here.
void IgnoreBrokenPipeSignal();

}  // namespace platform
