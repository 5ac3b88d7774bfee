#include <windows.h>

#include <mutex>

#include "platform/console.h"

namespace platform {
namespace {

void WriteAll(DWORD which, std::string_view bytes) {
  // A real console shows the bytes in its output code page; make that UTF-8
  // once, so the program's UTF-8 text reads right. Redirected output gets
  // the bytes unchanged either way.
  static std::once_flag utf8_console;
  std::call_once(utf8_console, [] {
    DWORD mode;
    for (DWORD std : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      if (GetConsoleMode(GetStdHandle(std), &mode)) {
        SetConsoleOutputCP(CP_UTF8);
        break;
      }
    }
  });
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // no console: ignored
  // One WriteFile normally takes the whole line; loop only on a partial write.
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;  // ignored
    bytes.remove_prefix(written);
  }
}

}  // namespace

void WriteStdout(std::string_view bytes) { WriteAll(STD_OUTPUT_HANDLE, bytes); }
void WriteStderr(std::string_view bytes) { WriteAll(STD_ERROR_HANDLE, bytes); }

// Windows has no SIGPIPE: a write whose reader has gone just fails.
void IgnoreBrokenPipeSignal() {}

}  // namespace platform
