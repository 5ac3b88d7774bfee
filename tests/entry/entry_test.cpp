// The program as a process: which stream carries what, and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program_under_test.h"

namespace {

struct ProcessResult {
  std::string out, err;
  int status = -1;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program in cwd with the given arguments; output goes to files so
// that nothing can block.
ProcessResult RunProgram(const std::filesystem::path& exe, const std::filesystem::path& cwd,
               const std::vector<std::string>& args = {}) {
  std::string out = (cwd / ".out").string(), err = (cwd / ".err").string();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(99);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    std::vector<std::string> command = testsupport::LaunchCommand(exe.string());
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(98);
  }
  ProcessResult r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = Slurp(out);
  r.err = Slurp(err);
  return r;
}

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/replybot-entry-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// The system's message for a missing file: Linux's, Windows's, Wine's
// (which often has none, and then the program gives the code).
bool SaysFileIsMissing(const std::string& message, bool windows) {
  if (!windows) return message == "No such file or directory";
  return message == "The system cannot find the file specified." || message == "File not found." ||
         message == "winapi error #2";
}

TEST_F(EntryTest, MissingConfigIsOneLineOnStdoutAndStatusZero) {
  // A config.json beside the executable does not count: only the working
  // directory's is read.
  const std::filesystem::path program = testsupport::ProgramUnderTest(REPLYBOT_BINARY);
  const bool windows = testsupport::ProgramIsWindows(program.string());
  std::filesystem::create_directory(dir_ / "bin");
  std::filesystem::create_directory(dir_ / "work");
  std::filesystem::copy_file(program, dir_ / "bin" / program.filename());
  std::ofstream(dir_ / "bin" / "config.json") << R"({"token":"t"})";
  const std::string kHead = "open config.json: ";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--help", "config.json", "-v"}}) {
    ProcessResult r = RunProgram(dir_ / "bin" / program.filename(), dir_ / "work", args);
    EXPECT_EQ(r.status, 0);
    ASSERT_TRUE(r.out.starts_with(kHead) && r.out.ends_with("\n")) << r.out;
    EXPECT_TRUE(SaysFileIsMissing(r.out.substr(kHead.size(), r.out.size() - kHead.size() - 1), windows)) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "more than one line: " << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(EntryTest, BadConfigLineCarriesNoDateAndStartIsNotCalled) {
  struct Case {
    std::string file, line;
  } cases[] = {
      {"{\"token\":5}", "json: cannot unmarshal number into struct field configStruct.token of type string\n"},
      {"{", "unexpected EOF\n"},
      {"", "EOF\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir_ / "config.json", std::ios::trunc) << c.file;
    ProcessResult r = RunProgram(testsupport::ProgramUnderTest(REPLYBOT_BINARY), dir_);
    EXPECT_EQ(r.status, 0) << c.file;
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");  // no log line, no connection attempt
  }
}

}  // namespace
