/*
 * Runs the config loader on many file contents and checks the returned error text, the two global
 * settings and the bytes printed on standard output. The fixture makes a fresh folder the working
 * directory, a test puts config.json there, and Load runs the loader with descriptor 1 pointed at
 * a file. Working directory, settings and descriptor 1 belong to the whole process, so these tests
 * must not run beside threads that use them.
 */
#include "config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/os_error.h"
#include "test_os.h"

namespace {

// Runs ReadConfig in a fresh folder holding a config.json with the given
// bytes (or none), and captures what it prints on standard output.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ = testsupport::MakeTempDir("replybot-config-");
    std::filesystem::current_path(dir_);
    // These markers differ from anything a row loads, so storing an empty string can be told from
    // storing nothing.
    config::Token = "unset-token";
    config::BotPrefix = "unset-prefix";
  }
  void TearDown() override {
    // Leave the folder before deleting it: Windows refuses to remove a current directory, and the
    // next SetUp needs a valid one to save.
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  void WriteConfig(const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before Load runs. Binary mode stops Windows from turning \n into \r\n.
    std::ofstream(dir_ / "config.json", std::ios::binary) << bytes;
  }

  // Returns the error text ("" on success) and fills out with stdout.
  std::string Load(std::string& out) {
    // Text already buffered must reach the real standard output now, or a later flush could put it
    // in the capture file.
    std::fflush(stdout);
    int saved = dup(1);
    std::string capture = (dir_ / "stdout").string();
    int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    base::Status err = config::ReadConfig();
    // Nothing flushes stdio between the call and this switch, so the capture holds only what
    // reached descriptor 1 before the loader returned.
    dup2(saved, 1);
    close(saved);
    std::ifstream in(capture, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), {});
    return err.text();
  }

  std::filesystem::path old_cwd_, dir_;
};

struct Case {
  const char* name;
  std::string file;
  std::string error;  // "" when loading succeeds
  std::string token, prefix;
};

const Case kCases[] = {
    {"plain", R"({"token":"abc","botPrefix":"!"})", "", "abc", "!"},
    {"empty object", "{}", "", "", ""},
    {"whitespace around", " \r\n\t{\"token\":\"t\"}\n", "", "t", ""},
    {"other cases", R"({"TOKEN":"a","BotPrefix":"b"})", "", "a", "b"},
    {"kelvin sign", "{\"to\xE2\x84\xAA" "en\":\"k\"}", "", "k", ""},
    {"underscore ignored", R"({"bot_prefix":"x"})", "", "", ""},
    {"null leaves empty", R"({"token":null,"botPrefix":null})", "", "", ""},
    {"null then value", R"({"token":null,"token":"later"})", "", "later", ""},
    {"value then null", R"({"token":"first","TOKEN":null})", "", "first", ""},
    {"duplicates: last wins", R"({"token":"one","TOKEN":"two"})", "", "two", ""},
    {"blanks kept", R"({"token":"  t  ","botPrefix":" ! "})", "", "  t  ", " ! "},
    {"escapes", R"({"botPrefix":"\u0021\ud83d\ude00\n"})", "", "", "!\xF0\x9F\x98\x80\n"},
    {"invalid utf-8", "{\"botPrefix\":\"a\xff\"}", "", "", "a\xEF\xBF\xBD"},
    {"text after object", "{\"token\":\"t\"} {\"token\":\"u\"} junk \xff", "", "t", ""},
    {"empty file", "", "EOF", "", ""},
    {"only whitespace", "  \n ", "EOF", "", ""},
    {"truncated", R"({"token":"abc")", "unexpected EOF", "", ""},
    {"truncated in string", R"({"token":"ab)", "unexpected EOF", "", ""},
    {"trailing comma", R"({"token":"a",})", "invalid character '}' looking for beginning of object key string", "", ""},
    {"byte-order mark", "\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value", "", ""},
    {"syntax error after a good member", R"({"token":"a" "botPrefix":"b"})",
     "invalid character '\"' after object key:value pair", "", ""},
    {"token number", R"({"token":5})", "json: cannot unmarshal number into struct field configStruct.token of type string", "", ""},
    {"prefix bool", R"({"BOTPREFIX":true})", "json: cannot unmarshal bool into struct field configStruct.botPrefix of type string", "", ""},
    {"token array", R"({"token":[]})", "json: cannot unmarshal array into struct field configStruct.token of type string", "", ""},
    {"prefix object", R"({"botPrefix":{}})", "json: cannot unmarshal object into struct field configStruct.botPrefix of type string", "", ""},
    {"first mismatch counts", R"({"token":1,"botPrefix":false})", "json: cannot unmarshal number into struct field configStruct.token of type string", "", ""},
    {"top-level string", R"("x")", "json: cannot unmarshal string into value of type config.configStruct", "", ""},
    {"top-level number", "12", "json: cannot unmarshal number into value of type config.configStruct", "", ""},
    {"top-level bool", "true", "json: cannot unmarshal bool into value of type config.configStruct", "", ""},
    {"top-level array", "[]", "json: cannot unmarshal array into value of type config.configStruct", "", ""},
    {"top-level null", "null", "json: cannot unmarshal null into value of type config.configStruct", "", ""},
};

TEST_F(ConfigTest, FileCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Without this reset, values stored by a good row would still be there when a failing row
    // checks that nothing changed.
    config::Token = "unset-token";
    config::BotPrefix = "unset-prefix";
    WriteConfig(c.file);
    std::string out;
    std::string err = Load(out);
    EXPECT_EQ(err, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(config::Token, c.token);
      EXPECT_EQ(config::BotPrefix, c.prefix);
      EXPECT_EQ(out, "BotPrefix: " + c.prefix + "\nConfig loaded\n");
    } else {
      // Nothing is stored and nothing printed on failure.
      EXPECT_EQ(config::Token, "unset-token");
      EXPECT_EQ(config::BotPrefix, "unset-prefix");
      EXPECT_EQ(out, "");
    }
  }
}

TEST_F(ConfigTest, ReportShowsPrefixAsItIsAndNeverTheToken) {
  // In this raw string \n is a JSON escape that decodes to a line feed, while %s, %d and %% must
  // come out unchanged, so the prefix cannot be serving as a printf format.
  WriteConfig(R"({"token":"SECRET-TOKEN","botPrefix":"a\nb %s %d %%"})");
  std::string out;
  ASSERT_EQ(Load(out), "");
  EXPECT_EQ(out, "BotPrefix: a\nb %s %d %%\nConfig loaded\n");
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
}

TEST_F(ConfigTest, MissingAndUnreadableFiles) {
#ifdef _WIN32
  // The system's own messages, whose words differ between Windows and Wine:
  // those of ERROR_FILE_NOT_FOUND, and of ERROR_ACCESS_DENIED for a folder,
  // which Windows does not open as a file.
  const std::string missing = "open config.json: " + platform::OsErrorText(2);
  const std::string folder = "open config.json: " + platform::OsErrorText(5);
#else
  const std::string missing = "open config.json: No such file or directory";
  const std::string folder = "read config.json: Is a directory";  // opens, but read fails
#endif
  std::string out;
  EXPECT_EQ(Load(out), missing);
  EXPECT_EQ(config::Token, "unset-token");
  EXPECT_EQ(out, "");

  std::filesystem::create_directory(dir_ / "config.json");
  EXPECT_EQ(Load(out), folder);
  // The folder must go before WriteConfig can create a regular file of the same name.
  std::filesystem::remove(dir_ / "config.json");

#ifndef _WIN32  // Windows has no permission bits for chmod to take away
  if (geteuid() != 0) {  // root reads anything
    WriteConfig("{}");
    // TearDown can still delete the file, since that depends on the folder's permissions and not
    // on the file's.
    chmod((dir_ / "config.json").c_str(), 0);
    EXPECT_EQ(Load(out), "open config.json: Permission denied");
  }
#endif
}

}  // namespace
