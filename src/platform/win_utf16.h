// UTF-8 to UTF-16 for the wide Windows calls (file names, store names).
#pragma once

#include <windows.h>

#include <string>

namespace platform {

// Invalid UTF-8 sequences become U+FFFD.
inline std::wstring Utf16(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

}  // namespace platform
