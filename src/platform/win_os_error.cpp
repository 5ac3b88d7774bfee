#include <windows.h>

#include <string>

#include "platform/os_error.h"

namespace platform {

int LastErrorCode() { return static_cast<int>(GetLastError()); }

// The system's message table covers both Win32 and Winsock codes.
std::string OsErrorText(int code) {
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  wchar_t buf[512];
  // US English where the system has it, so that texts read the same on
  // every machine; otherwise the system's own language.
  DWORD n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           buf, sizeof buf / sizeof buf[0], nullptr);
  if (n == 0) {
    n = FormatMessageW(flags, nullptr, static_cast<DWORD>(code), 0, buf, sizeof buf / sizeof buf[0], nullptr);
  }
  std::string s;
  if (n > 0) {
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (len > 0) {
      s.resize(static_cast<size_t>(len));
      WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), s.data(), len, nullptr, nullptr);
    }
  }
  // FORMAT_MESSAGE_MAX_WIDTH_MASK turns the line breaks into blanks.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  if (s.empty()) s = "winapi error #" + std::to_string(static_cast<unsigned long>(code));
  return s;
}

}  // namespace platform
