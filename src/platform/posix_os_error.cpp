#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os_error.h"

namespace platform {

int LastErrorCode() { return errno; }

std::string OsErrorText(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.empty()) s = "error #" + std::to_string(code);
  return s;
}

}  // namespace platform
