#include "bot/reply.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "escaped.h"
#include "text/lower_case.h"

namespace {

using std::string_view_literals::operator""sv;

constexpr std::string_view kContact = "you can contact " REPLYBOT_CONTACT_PHONE;
constexpr std::string_view kOther = "555555555555555555";  // an author who is not the bot

TEST(ReplyTest, BuildConstants) {
  EXPECT_EQ(bot::BotID, REPLYBOT_BOT_ID);
  EXPECT_EQ(bot::ContactReply, kContact);
  // "you can contact " + "+" and 12 digits.
  ASSERT_EQ(bot::ContactReply.size(), 29u);
  EXPECT_EQ(bot::ContactReply[16], '+');
  for (char c : bot::ContactReply.substr(17)) EXPECT_TRUE(c >= '0' && c <= '9') << bot::ContactReply;
}

TEST(ReplyTest, Table) {
  const std::string long_plain(1 << 20, 'x');
  struct Case {
    std::optional<std::string_view> author;
    std::string content;
    std::optional<std::string_view> want;
  } cases[] = {
      {std::nullopt, "work", std::nullopt},         // no author record
      {std::nullopt, "hey", std::nullopt},
      {bot::BotID, "work", std::nullopt},           // the bot itself
      {bot::BotID, "hey", std::nullopt},
      {std::string_view(REPLYBOT_BOT_ID).substr(1), "hey", "hello"},  // a shorter id is someone else
      {kOther, "work", kContact},
      {kOther, "assignment", kContact},
      {kOther, "task", kContact},
      {kOther, "project", kContact},
      {kOther, "homework", kContact},               // inside longer words
      {kOther, "Networking", kContact},
      {kOther, "MULTITASKING", kContact},
      {kOther, "projector", kContact},
      {kOther, "WORK", kContact},
      {kOther, "hey, any work?", kContact},         // one reply, the contact line
      {kOther, "work task project assignment", kContact},
      {kOther, "wo rk", std::nullopt},              // split keywords
      {kOther, "ta-sk", std::nullopt},
      {kOther, "assignmen", std::nullopt},
      {kOther, "projec", std::nullopt},
      {kOther, "hey", "hello"},
      {kOther, "hru", "good u"},
      {kOther, "kya kr rhe ho", "so rha hu"},
      {kOther, "Hey", std::nullopt},                // phrases are case-sensitive
      {kOther, "HRU", std::nullopt},
      {kOther, "Kya kr rhe ho", std::nullopt},
      {kOther, "hey ", std::nullopt},               // and exact
      {kOther, " hey", std::nullopt},
      {kOther, "hey\n", std::nullopt},
      {kOther, "hey hey", std::nullopt},
      {kOther, "", std::nullopt},
      {kOther, "TAS\xE2\x84\xAA", kContact},        // Kelvin sign lower-cases to k
      {kOther, "WOR\xE2\x84\xAA", kContact},
      {kOther, "ass\xC4\xB0gnment", kContact},      // capital I with dot above to i
      {kOther, "ass\xC4\xB1gnment", std::nullopt},  // dotless i stays outside ASCII
      {kOther, "\xEF\xBD\x97ork", std::nullopt},    // fullwidth w stays outside ASCII
      {kOther, "wor\xCA\x9E", std::nullopt},        // turned k
      {kOther, "\xFFwork\xFF", kContact},           // invalid bytes next to a keyword
      {kOther, "wo\xFFrk", std::nullopt},           // an invalid byte splits it
      {kOther, "\xC4work", kContact},               // a lead byte without its continuation
      {kOther, "tas\xE2\x84", std::nullopt},        // a cut-short Kelvin sign is U+FFFD
      {kOther, "tas\xE2\x84k", std::nullopt},
      {kOther, "\xE2\x84\xAA\xC4\xB0", std::nullopt},
      {kOther, "hey\xFF", std::nullopt},
      {kOther, std::string("wo\0rk", 5), std::nullopt},
      {kOther, std::string("work\0", 5), kContact},
      {kOther, long_plain, std::nullopt},           // very long texts
      {kOther, long_plain + "project", kContact},
      {kOther, "Task" + long_plain, kContact},
      {kOther, long_plain + "wor", std::nullopt},
      {kOther, std::string(kContact), std::nullopt},  // the bot's own replies cause no reply
      {kOther, "hello", std::nullopt},
      {kOther, "good u", std::nullopt},
      {kOther, "so rha hu", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = bot::ChooseReply(c.author, c.content);
    EXPECT_EQ(got, c.want) << "text: " << testsupport::Escaped(c.content.substr(0, 60)) << " (size " << c.content.size() << ")";
  }
}

// The keyword scan against the plain rule: lower-case the whole text with
// the Unicode table, then search each keyword's bytes.
bool ReferenceContains(const std::string& s) {
  const std::string lower = text::ToLowerSimple(s);
  for (std::string_view kw : {"work"sv, "assignment"sv, "task"sv, "project"sv}) {
    if (lower.find(kw) != std::string::npos) return true;
  }
  return false;
}

TEST(ReplyTest, KeywordScanAgreesWithFullLowerCasing) {
  // Random texts over pieces chosen to make near-misses and matches likely.
  const std::string pieces[] = {"w", "o", "r", "k", "K", "t", "a", "s", "S", "T", "i", "g", "n", "m", "e",
                                "p", "j", "c", "W", "O", "R", "\xE2\x84\xAA", "\xC4\xB0", "\xC4", "\xB0",
                                "\xE2", "\x84", "\xAA", "\xFF", " ", "\xC3\x84", "\xF0\x9F\x98\x80",
                                "work", "task", "proj", "assign", "ment", "ect"};
  std::mt19937 rng(12345);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> len(0, 24);
  int matches = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string s;
    for (int i = len(rng); i > 0; --i) s += pieces[pick(rng)];
    const bool want = ReferenceContains(s);
    matches += want;
    ASSERT_EQ(bot::ContainsKeyword(s), want) << "text bytes: " << testing::PrintToString(s);
  }
  // Both outcomes must be well represented for the comparison to mean much.
  EXPECT_GT(matches, 20000);
  EXPECT_LT(matches, 180000);
}

}  // namespace
