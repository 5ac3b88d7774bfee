// The public JSONTestSuite: y_ files must be accepted, n_ files rejected;
// i_ files may go either way but must not crash the scanner or decoder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "json/decode.h"
#include "json/scanner.h"

namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ConformanceTest, JsonTestSuite) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(JSON_SUITE_DIR)) {
    std::string name = entry.path().filename().string();
    std::string data = ReadFile(entry.path());
    base::Status err = json::Validate(data);
    if (name[0] == 'y') {
      EXPECT_TRUE(err.ok()) << name << ": " << err.text();
    } else if (name[0] == 'n') {
      EXPECT_FALSE(err.ok()) << name;
    }
    if (err.ok()) {
      json::RawValue raw;
      EXPECT_TRUE((json::DecodeValid(data, raw)).ok()) << name;
      std::string s;
      (void)json::DecodeValid(data, s);  // mismatches are fine; no crash
    }
    ++seen;
  }
  EXPECT_GT(seen, 300);
}

}  // namespace
