/*
 * Makes a folder for one test, writes and reads files in it as raw bytes, and deletes it in the
 * destructor.
 */
#include "temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "test_os.h"

namespace testsupport {

TempDir::TempDir(std::string_view prefix) : path_(MakeTempDir("replybot-" + std::string(prefix) + "-")) {}

TempDir::~TempDir() {
  // The error_code overload reports instead of throwing, so a failed removal is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, std::string_view bytes) const { WriteFile(path_ / name, bytes); }

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in a failed state, so this one check covers both and
  // the flush.
  if (!out.flush()) {
    std::fprintf(stderr, "cannot write %s\n", path.string().c_str());
    std::abort();
  }
}

std::string TempDir::Read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testsupport
