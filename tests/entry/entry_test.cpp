// The program as a process: which stream carries what, and exit statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "escaped.h"
#include "program.h"
#include "program_under_test.h"
#include "temp_dir.h"

namespace {

using testsupport::Escaped;
using testsupport::Program;
using testsupport::ProgramOptions;

struct ProcessResult {
  std::string out, err;
  int status = -1;
};

// Runs the program to its end; ProgramOptions says where and how.
ProcessResult RunProgram(const ProgramOptions& options) {
  Program p(options);
  ProcessResult r;
  EXPECT_TRUE(p.started());
  auto status = p.WaitExit(std::chrono::seconds(60));
  EXPECT_TRUE(status) << "the program did not end";
  r.status = status.value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

// The system's message for a missing file: Linux's, Windows's, Wine's
// (which often has none, and then the program gives the code).
bool SaysFileIsMissing(const std::string& message, bool windows) {
  if (!windows) return message == "No such file or directory";
  return message == "The system cannot find the file specified." || message == "File not found." ||
         message == "winapi error #2";
}

TEST(EntryTest, MissingConfigIsOneLineOnStdoutAndStatusZero) {
  // A config.json beside the executable does not count: only the working
  // directory's is read.
  testsupport::TempDir dir("entry");
  const std::filesystem::path program = testsupport::ProgramUnderTest(testsupport::BuiltProgram());
  const bool windows = testsupport::ProgramIsWindows(program.string());
  const std::string kHead = "open config.json: ";
  std::filesystem::create_directory(dir.path() / "bin");
  std::filesystem::create_directory(dir.path() / "work");
  std::filesystem::copy_file(program, dir.path() / "bin" / program.filename());
  dir.Write("bin/config.json", R"({"token":"t"})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help", "config.json", "-v"}}) {
    ProcessResult r = RunProgram(
        {.program = (dir.path() / "bin" / program.filename()).string(), .args = args, .cwd = dir.path() / "work"});
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.out.starts_with(kHead) && r.out.ends_with("\n")) << r.out;
    EXPECT_TRUE(SaysFileIsMissing(r.out.substr(kHead.size(), r.out.size() - kHead.size() - 1), windows)) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "more than one line: " << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(EntryTest, AConsoleWithoutReaderLeavesTheStatusAsItIs) {
  if (testsupport::ProgramIsWindows(testsupport::ProgramUnderTest(testsupport::BuiltProgram()))) {
    GTEST_SKIP() << "a closed pipe ends a process by SIGPIPE on POSIX only";
  }
  // No config.json: the one line it writes meets a pipe whose reader has
  // gone, which must not end the program by a signal (status -1 here).
  ProcessResult r = RunProgram({.closed_output = true});
  EXPECT_EQ(r.status, 0);
}

TEST(EntryTest, BadConfigLineCarriesNoDateAndStartIsNotCalled) {
  struct Case {
    std::string file, line;
  } cases[] = {
      {"{\"token\":5}", "json: cannot unmarshal number into struct field configStruct.token of type string\n"},
      {"{", "unexpected EOF\n"},
      {"", "EOF\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = RunProgram({.files = {{"config.json", c.file}}});
    EXPECT_EQ(r.status, 0) << Escaped(c.file);
    EXPECT_EQ(r.out, c.line) << Escaped(c.file);
    EXPECT_EQ(r.err, "") << Escaped(c.file);  // no log line, no connection attempt
  }
}

}  // namespace
