// Console output. Each call hands its bytes to the operating system at once,
// in one write where the system allows it; write failures are ignored.
#pragma once

#include <string_view>

namespace platform {

void WriteStdout(std::string_view bytes);
void WriteStderr(std::string_view bytes);

}  // namespace platform
