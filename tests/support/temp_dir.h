// A new empty folder in the temporary folder for one test, removed with everything in it
// when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // The folder's name starts with "replybot-<prefix>-". Aborts the test
  // program when it cannot be made.
  explicit TempDir(std::string_view prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes bytes to the file name (relative to the folder), replacing it.
  // Aborts the test program when it cannot.
  void Write(const std::string& name, std::string_view bytes) const;
  // The bytes of a file in the folder ("" when it cannot be read).
  std::string Read(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

// Writes bytes to the file at path, replacing it. Aborts the test program
// when it cannot.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testsupport
