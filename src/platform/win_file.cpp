/*
 * Reads, replaces and removes files through the Win32 API, taking UTF-8 names as UTF-16 and
 * reporting failures as the operation, the name and the system's reason. A ReadOnlyFile owns one
 * descriptor from Open until its destructor, and moves hand it on. Writing goes through a
 * temporary file beside the target, which takes the target's name only once all content is
 * written.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <utility>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/win_utf16.h"

// The file is opened with CreateFileW, so that a failure carries the
// system's own error code and text, and then held as a C runtime descriptor
// (_open_osfhandle): closing the descriptor closes the handle.

namespace platform {

base::Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& name) {
  HANDLE h = CreateFileW(Utf16(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Error("open " + name + ": " + OsErrorText(LastErrorCode()));
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    // The descriptor does not own the handle yet, so it is closed here, after the error code is
    // read because CloseHandle may change it.
    DWORD e = GetLastError();
    CloseHandle(h);
    return base::Error("open " + name + ": " + OsErrorText(static_cast<int>(e)));
  }
  return ReadOnlyFile(fd, name);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed only once.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) _close(fd_);
}

base::Result<size_t> ReadOnlyFile::Read(char* buf, size_t n) {
  // ReadFile counts in a 32-bit DWORD, so one call asks for at most 1 GiB: a 5 GiB request returns
  // 1 GiB or less, and the caller reads again until it gets 0.
  DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), buf, want, &got, nullptr)) {
    // A pipe whose writer has gone is its end, as on POSIX.
    if (GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
    return base::Error("read " + name_ + ": " + OsErrorText(LastErrorCode()));
  }
  return static_cast<size_t>(got);
}

base::Status WriteFileAtomically(const std::string& name, std::string_view content) {
  const std::wstring temp = Utf16(name + ".tmp");
  auto fail = [&](DWORD code) { return base::Error("write " + name + ": " + OsErrorText(static_cast<int>(code))); };
  // Share mode 0 keeps others from opening the temporary file while it is written; CREATE_ALWAYS
  // empties one left by an earlier run.
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(GetLastError());
  size_t done = 0;
  while (done < content.size()) {
    const size_t left = content.size() - done;
    DWORD put = 0;
    if (!WriteFile(h, content.data() + done, left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left), &put,
                   nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      DeleteFileW(temp.c_str());
      return fail(code);
    }
    done += put;
  }
  // The handle shares nothing, not even deletion, so it must be closed before the rename can
  // succeed.
  CloseHandle(h);
  if (!MoveFileExW(temp.c_str(), Utf16(name).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD code = GetLastError();
    DeleteFileW(temp.c_str());
    return fail(code);
  }
  return base::OkStatus();
}

base::Status RemoveFile(const std::string& name) {
  if (DeleteFileW(Utf16(name).c_str())) return base::OkStatus();
  const DWORD code = GetLastError();
  // A file or folder that is already missing counts as removed.
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return base::OkStatus();
  return base::Error("remove " + name + ": " + OsErrorText(static_cast<int>(code)));
}

}  // namespace platform
