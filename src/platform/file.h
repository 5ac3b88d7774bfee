// A file opened read-only by name, closed when the object goes away
// (errors on closing are ignored).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

class ReadOnlyFile {
 public:
  // Error text on failure: "open " + name + ": " + the system's message.
  static base::Result<ReadOnlyFile> Open(const std::string& name);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // Reads up to n bytes; 0 means end of file. Error text on failure:
  // "read " + name + ": " + the system's message.
  base::Result<size_t> Read(char* buf, size_t n);

 private:
  ReadOnlyFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  int fd_ = -1;
  std::string name_;
};

// Replaces the file name with one holding content, all at once (not called
// ReplaceFile: windows.h has a macro of that name): written to
// name + ".tmp" first and then renamed over name, so that a reader never
// sees half of it. Error text: "write " + name + ": " + the system's
// message.
base::Status WriteFileAtomically(const std::string& name, std::string_view content);

// Deletes the file name; one that is not there is no error. Error text:
// "remove " + name + ": " + the system's message.
base::Status RemoveFile(const std::string& name);

}  // namespace platform
