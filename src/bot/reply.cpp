#include "bot/reply.h"

#include <array>

namespace bot {

#ifndef REPLYBOT_BOT_ID
#error "REPLYBOT_BOT_ID must be defined by the build"
#endif
#ifndef REPLYBOT_CONTACT_PHONE
#error "REPLYBOT_CONTACT_PHONE must be defined by the build"
#endif

const std::string_view BotID = REPLYBOT_BOT_ID;
const std::string_view ContactReply = "you can contact " REPLYBOT_CONTACT_PHONE;

namespace {

// The phrase table: exact, case-sensitive matches of the whole text.
struct Phrase {
  std::string_view text;
  std::string_view reply;
};
constexpr std::array<Phrase, 3> kPhrases = {{
    {"hey", "hello"},
    {"hru", "good u"},
    {"kya kr rhe ho", "so rha hu"},
}};

// The keywords end in 'k' ("work", "task") or 't' ("assignment",
// "project"); the last lowered bytes are only compared on those letters.
constexpr size_t kWindow = 16;  // a power of two above the longest keyword
static_assert(sizeof("assignment") - 1 < kWindow);

bool EndsWith(const unsigned char (&ring)[kWindow], size_t end, std::string_view word) {
  // ring holds the lowered bytes; end is the count written so far.
  if (end < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (ring[(end - word.size() + i) % kWindow] != static_cast<unsigned char>(word[i])) return false;
  }
  return true;
}

}  // namespace

bool ContainsKeyword(std::string_view content) {
  const auto* p = reinterpret_cast<const unsigned char*>(content.data());
  const size_t n = content.size();
  unsigned char ring[kWindow] = {0};
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = p[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<unsigned char>(c + 32);
    } else if (c >= 0x80) {
      if (c == 0xC4 && i + 1 < n && p[i + 1] == 0xB0) {  // U+0130 -> i
        c = 'i';
        i += 1;
      } else if (c == 0xE2 && i + 2 < n && p[i + 1] == 0x84 && p[i + 2] == 0xAA) {  // U+212A -> k
        c = 'k';
        i += 2;
      } else {
        c = 0x80;  // part of a character that stays outside ASCII
      }
    }
    ring[count % kWindow] = c;
    ++count;
    if (c == 'k') {
      if (EndsWith(ring, count, "work") || EndsWith(ring, count, "task")) return true;
    } else if (c == 't') {
      if (EndsWith(ring, count, "assignment") || EndsWith(ring, count, "project")) return true;
    }
  }
  return false;
}

std::optional<std::string_view> ChooseReply(std::optional<std::string_view> author_id, std::string_view content,
                                            std::string_view bot_id) {
  if (!author_id || *author_id == bot_id) return std::nullopt;
  if (ContainsKeyword(content)) return ContactReply;
  for (const Phrase& ph : kPhrases) {
    if (content == ph.text) return ph.reply;
  }
  return std::nullopt;
}

}  // namespace bot
