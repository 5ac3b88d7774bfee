// The bot's reply rules: which fixed text, if any, answers a message.
//
//   1. No author, or the author is the bot itself (BotID): no reply.
//   2. The text, lower-cased (simple Unicode mapping, invalid bytes as
//      U+FFFD), contains "work", "assignment", "task" or "project" anywhere,
//      inside words too: the contact reply, once however many keywords.
//   3. Else the unchanged text is exactly "hey", "hru" or "kya kr rhe ho":
//      "hello", "good u" or "so rha hu".
//   4. Else no reply.
#pragma once

#include <optional>
#include <string_view>

namespace bot {

// The bot account's own user id (decimal), fixed at build time.
extern const std::string_view BotID;

// "you can contact " + the build's contact phone number.
extern const std::string_view ContactReply;

// The reply to a message by author_id (nullopt when the message has no
// author record) with text content, or nullopt for none. A pure function;
// any length of text is examined in one pass without allocating.
std::optional<std::string_view> ChooseReply(std::optional<std::string_view> author_id, std::string_view content,
                                            std::string_view bot_id = BotID);

// Rule 2 alone: whether the lower-cased text contains one of the keywords.
//
// Only two characters outside ASCII lower-case into ASCII: U+0130 (to "i")
// and U+212A (to "k"); every other character outside ASCII, and U+FFFD for
// invalid bytes, stays outside ASCII, so it can never be part of a match of
// the ASCII keywords. The text is therefore searched for the bytes that can
// end a keyword ('k', 't', either case, and U+212A's last byte), and read
// backwards from each with those two sequences mapped and every other
// non-ASCII byte as a separator.
bool ContainsKeyword(std::string_view content);

}  // namespace bot
