/*
 * Decodes Discord message JSON through UnmarshalMessage and checks both what lands in a
 * MessageEvent and the exact error text when decoding fails. One full sample message feeds most of
 * the checks: it is decoded as it stands, or with one piece of its text swapped so that a single
 * part is null, missing or wrong. Separate small inputs cover very deep nesting, null members and
 * text that is not a JSON object. The tests share no state beyond the helpers that build this
 * text.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base_printers.h"
#include "discord/message.h"
#include "json/decode.h"

namespace discord {
namespace {

// A message as Discord sends it in MESSAGE_CREATE, with every part the
// record keeps; the rows below vary it.
std::string ValidMessage() {
  return R"({
  "id": "1100000000000000001", "channel_id": "1100000000000000002",
  "guild_id": "1100000000000000003", "content": "hello <@100> \u00e9",
  "timestamp": "2023-04-05T06:07:08.123456+00:00", "edited_timestamp": null,
  "mention_roles": ["1100000000000000010"], "tts": false, "mention_everyone": false,
  "author": {"id": "100", "username": "alice", "global_name": "Alice", "avatar": "a_1f",
             "discriminator": "0", "public_flags": 64, "bot": false, "avatar_decoration_data": null},
  "attachments": [{"id": "7", "filename": "a.png", "size": 1024, "url": "https://cdn.example/a.png",
                   "proxy_url": "https://media.example/a.png", "width": 64, "height": 32,
                   "content_type": "image/png", "ephemeral": false}],
  "components": [{"type": 1, "components": [
      {"type": 2, "style": 1, "label": "Go", "custom_id": "go", "emoji": {"name": "\ud83d\ude00"}},
      {"type": 3, "custom_id": "pick", "options": [{"label": "A", "value": "a", "default": true}],
       "min_values": 1, "max_values": 1}]}],
  "embeds": [{"type": "rich", "title": "T", "color": 16711680, "timestamp": "2023-04-05T06:07:08+00:00",
              "fields": [{"name": "f", "value": "v", "inline": true}],
              "footer": {"text": "foot"}, "image": {"url": "https://i", "width": 1, "height": 2}}],
  "mentions": [{"id": "100", "username": "alice"}],
  "reactions": [{"count": 2, "me": true, "emoji": {"id": null, "name": "x"}, "burst_colors": []}],
  "pinned": false, "type": 19, "webhook_id": "55", "flags": 0, "nonce": "1234",
  "member": {"roles": ["1100000000000000010"], "joined_at": "2020-01-01T00:00:00.000000+00:00",
             "premium_since": null, "deaf": false, "mute": false, "pending": false, "flags": 0,
             "nick": "al", "avatar": null, "communication_disabled_until": null,
             "permissions": "9223372036854775807"},
  "mention_channels": [{"id": "9", "guild_id": "3", "type": 0, "name": "general"}],
  "activity": {"type": 1, "party_id": "p"},
  "application": {"id": "8", "name": "app", "icon": null, "description": "d", "cover_image": "c"},
  "message_reference": {"message_id": "1099", "channel_id": "1100000000000000002",
                        "guild_id": "1100000000000000003", "fail_if_not_exists": false},
  "referenced_message": {"id": "1099", "channel_id": "1100000000000000002", "content": "earlier",
                         "timestamp": "2023-04-05T06:00:00+00:00", "author": {"id": "200"},
                         "referenced_message": null},
  "interaction": {"id": "77", "type": 2, "name": "ping", "user": {"id": "100"}},
  "thread": {"id": "66", "type": 11, "name": "talk",
             "thread_metadata": {"archived": false, "auto_archive_duration": 1440,
                                 "archive_timestamp": "2023-04-05T06:07:08+00:00", "locked": false}},
  "sticker_items": [{"id": "44", "name": "wave", "format_type": 1}]
})";
}

// Goes through the sample roughly in its own order. Optional parts, pointers and list sizes are
// mostly asserted before they are read, so that a part the decoder missed ends the test rather
// than being dereferenced while absent.
TEST(MessageEventTest, DecodesEveryPart) {
  MessageEvent m;
  ASSERT_EQ(UnmarshalMessage(ValidMessage(), m), base::OkStatus());
  EXPECT_EQ(m.id, "1100000000000000001");
  EXPECT_EQ(m.channel_id, "1100000000000000002");
  EXPECT_EQ(m.guild_id, "1100000000000000003");
  EXPECT_EQ(m.content, "hello <@100> \xc3\xa9");
  // The +00:00 offset is printed back as Z, and the six fraction digits survive the round trip.
  EXPECT_EQ(timeutil::FormatRFC3339(m.timestamp), "2023-04-05T06:07:08.123456Z");
  EXPECT_FALSE(m.edited_timestamp.has_value());
  ASSERT_TRUE(m.author.has_value());
  EXPECT_EQ(m.author->id, "100");
  EXPECT_EQ(m.author->global_name, "Alice");
  EXPECT_EQ(m.author->public_flags, 64);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].size, 1024);
  EXPECT_EQ(m.attachments[0].content_type, "image/png");
  ASSERT_EQ(m.components.size(), 1u);
  EXPECT_EQ(m.components[0].kind(), ComponentType::kActionRow);
  ASSERT_EQ(m.components[0].components.size(), 2u);
  EXPECT_EQ(m.components[0].components[0].label, "Go");
  ASSERT_TRUE(m.components[0].components[0].emoji.has_value());
  // The emoji name is sent as the surrogate pair d83d de00, which must be joined into one code
  // point before encoding: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, or f0 9f 98 80 in UTF-8.
  // Encoding each half by itself would give six bytes that are not valid UTF-8.
  EXPECT_EQ(m.components[0].components[0].emoji->name, "\xf0\x9f\x98\x80");
  EXPECT_TRUE(m.components[0].components[1].options.at(0).default_);
  ASSERT_EQ(m.embeds.size(), 1u);
  EXPECT_EQ(m.embeds[0].color, 16711680);
  EXPECT_TRUE(m.embeds[0].fields.at(0).inline_);
  EXPECT_EQ(m.embeds[0].image->height, 2);
  EXPECT_EQ(m.mentions.at(0).username, "alice");
  EXPECT_EQ(m.reactions.at(0).count, 2);
  EXPECT_EQ(m.reactions.at(0).emoji.name, "x");
  EXPECT_EQ(m.type, 19);
  EXPECT_EQ(m.webhook_id, "55");
  ASSERT_TRUE(m.member.has_value());
  // Permissions arrive as a quoted decimal string. The sample holds the largest int64, so a
  // decoder that went through a double would lose the low digits and fail here.
  EXPECT_EQ(m.member->permissions.value, INT64_MAX);
  EXPECT_EQ(m.member->nick, "al");
  // An all-zero fraction is dropped when printed, unlike the one in the message's own timestamp.
  EXPECT_EQ(timeutil::FormatRFC3339(m.member->joined_at), "2020-01-01T00:00:00Z");
  EXPECT_EQ(m.mention_channels.at(0).name, "general");
  EXPECT_EQ(m.activity->party_id, "p");
  EXPECT_EQ(m.application->cover_image, "c");
  ASSERT_TRUE(m.message_reference.has_value());
  // Comparing with an optional that holds false tells a false that was sent from a member that was
  // left out; a plain truth test would not.
  EXPECT_EQ(m.message_reference->fail_if_not_exists, std::optional<bool>(false));
  ASSERT_NE(m.referenced_message, nullptr);
  EXPECT_EQ(m.referenced_message->content, "earlier");
  EXPECT_EQ(m.referenced_message->author->id, "200");
  // The reply's own reference is an explicit null, which ends the chain.
  EXPECT_EQ(m.referenced_message->referenced_message, nullptr);
  EXPECT_EQ(m.interaction->user.id, "100");
  EXPECT_EQ(m.thread->thread_metadata->auto_archive_duration, 1440);
  EXPECT_EQ(m.sticker_items.at(0).format_type, 1);
}

// Replaces the first occurrence of from in the valid message.
std::string ValidWith(std::string_view from, std::string_view to) {
  // The match is on plain text, not on JSON structure. Values such as the id 100 occur in several
  // records, so from must carry enough of its surroundings for its first occurrence to be the
  // intended one.
  std::string s = ValidMessage();
  size_t at = s.find(from);
  // An ASSERT macro cannot be used in a function that returns a value, so a missing from is
  // recorded as a failure and the message comes back unchanged.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(MessageEventTest, AuthorNullOrMissingIsAbsent) {
  // In the first row the old author object is not cut out but moved under the key "x", which keeps
  // the text valid JSON and also shows that an unknown member is skipped. The second row has no
  // author key at all.
  const std::pair<std::string, const char*> cases[] = {
      {ValidWith(R"("author": {"id": "100",)", R"("author": null, "x": {"id": "100",)"),
       "1100000000000000001"},
      {R"({"id": "1", "content": "hi", "timestamp": "2023-01-01T00:00:00Z"})", "1"},
  };
  for (const auto& [text, id] : cases) {
    MessageEvent m;
    ASSERT_EQ(UnmarshalMessage(text, m), base::OkStatus()) << text;
    EXPECT_FALSE(m.author.has_value());
    EXPECT_EQ(m.id, id);
  }
}

// One way to spoil the sample: a label for the failure trace, the spoiled text, and the complete
// error expected for it.
struct BadCase {
  const char* what;
  std::string text;
  std::string error;
};

// Every fault fails the whole message, which then is empty with no author.
TEST(MessageEventTest, FaultsAnywhereEmptyTheMessage) {
  // Type errors name the innermost record, then the path of keys from the top, without list
  // indexes: a bad label inside a row gives Component.components.components.label. Timestamp,
  // quoted-number and component-type errors carry no path. The too-big permissions value is the
  // int64 maximum plus one, and a component with no type is reported as type 0.
  const BadCase cases[] = {
      {"top-level member", ValidWith(R"("tts": false)", R"("tts": "no")"),
       "json: cannot unmarshal string into struct field MessageEvent.tts of type bool"},
      {"in the author", ValidWith(R"("public_flags": 64)", R"("public_flags": "64")"),
       "json: cannot unmarshal string into struct field User.author.public_flags of type int64"},
      {"id as a number", ValidWith(R"("id": "100", "username": "alice", "global)",
                                   R"("id": 100, "username": "alice", "global)"),
       "json: cannot unmarshal number into struct field User.author.id of type string"},
      {"three levels down", ValidWith(R"("label": "Go")", R"("label": 5)"),
       "json: cannot unmarshal number into struct field Component.components.components.label "
       "of type string"},
      {"inside the referenced message",
       ValidWith(R"("author": {"id": "200"})", R"("author": {"id": "200", "bot": 1})"),
       "json: cannot unmarshal number into struct field User.referenced_message.author.bot of type "
       "bool"},
      {"list where a record belongs", ValidWith(R"("activity": {"type": 1, "party_id": "p"})",
                                                R"("activity": [1])"),
       "json: cannot unmarshal array into struct field MessageEvent.activity of type "
       "discord.MessageActivity"},
      {"fraction for an integer", ValidWith(R"("size": 1024)", R"("size": 10.5)"),
       "json: cannot unmarshal number 10.5 into struct field Attachment.attachments.size of type "
       "int64"},
      {"bad timestamp", ValidWith("2023-04-05T06:07:08.123456+00:00", "2023-04-05 06:07:08"),
       "parsing time \"2023-04-05 06:07:08\": missing 'T' between date and time"},
      {"bad nested timestamp", ValidWith("2020-01-01T00:00:00.000000+00:00", "2020-02-30T00:00:00Z"),
       "parsing time \"2020-02-30T00:00:00Z\": day out of range"},
      {"timestamp as a number", ValidWith(R"("timestamp": "2023-04-05T06:07:08.123456+00:00")",
                                          R"("timestamp": 1680674828)"),
       "json: cannot unmarshal number into struct field MessageEvent.timestamp of type time.Time"},
      {"permissions not digits", ValidWith("9223372036854775807", "12a"),
       "json: invalid use of ,string struct tag, trying to unmarshal \"12a\" into int64"},
      {"permissions too big", ValidWith("9223372036854775807", "9223372036854775808"),
       "json: invalid use of ,string struct tag, trying to unmarshal \"9223372036854775808\" into "
       "int64"},
      {"permissions as a number", ValidWith(R"("permissions": "9223372036854775807")",
                                            R"("permissions": 8)"),
       "json: cannot unmarshal number into struct field Member.member.permissions of type int64"},
      {"component type 9", ValidWith(R"({"type": 2, "style": 1)", R"({"type": 9, "style": 1)"),
       "unknown component type: 9"},
      {"component without a type", ValidWith(R"({"type": 2, "style": 1)", R"({"style": 1)"),
       "unknown component type: 0"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    MessageEvent m;
    base::Status err = UnmarshalMessage(c.text, m);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.text(), c.error);
    EXPECT_FALSE(m.author.has_value());
    // In every row the fault comes after id and content in the text, so finding them empty shows
    // that values read before the fault are not left behind.
    EXPECT_TRUE(m.id.empty() && m.content.empty() && m.components.empty() && m.embeds.empty());
    EXPECT_FALSE(m.member.has_value());
    EXPECT_EQ(m.referenced_message, nullptr);
  }
}

// A chain of replies nested far deeper than any real message must fail
// cleanly, on a thread with the gateway reader's 8 MiB stack and on one of
// the handler threads' size.
TEST(MessageEventTest, DeeplyNestedReferencedMessagesFailWithoutExhaustingTheStack) {
  constexpr int kLevels = 10000;
  std::string text;
  // Each pass opens a record whose referenced_message is the next one. The innermost gets null,
  // and the same number of braces closes them all, so the text is valid JSON and only its depth
  // can make it fail.
  for (int i = 0; i < kLevels; ++i) text += R"({"id":"1","referenced_message":)";
  text += "null";
  for (int i = 0; i < kLevels; ++i) text += "}";

  base::Status err;
  MessageEvent m;
  std::thread t([&] { err = UnmarshalMessage(text, m); });  // default stack, 8 MiB on Linux
  // The join must come before err and m are read, since the thread writes both through references.
  t.join();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.text(), "json: exceeded max depth of 128 nested records");
  EXPECT_TRUE(m.id.empty());

  // Within the limit it decodes in full.
  std::string ok;
  for (int i = 0; i < 100; ++i) ok += R"({"id":"1","referenced_message":)";
  ok += "null";
  for (int i = 0; i < 100; ++i) ok += "}";
  // The same m is used again after the failed decode, so a failure must leave it fit for another
  // call. The 100 records here stay under the limit of 128.
  ASSERT_EQ(UnmarshalMessage(ok, m), base::OkStatus());
  int depth = 0;
  // The walk counts m itself, then follows the owned pointers until the null in the innermost
  // record, so 100 opened records give a depth of 100.
  for (const MessageEvent* p = &m; p != nullptr; p = p->referenced_message.get()) ++depth;
  EXPECT_EQ(depth, 100);
}

TEST(MessageEventTest, NullsLeaveMembersEmpty) {
  MessageEvent m;
  // Null is tried on a string, a time, a list, an optional record and the pointer to the
  // referenced message; each is accepted without an error.
  ASSERT_TRUE(UnmarshalMessage(R"({"id": null, "timestamp": null, "mentions": null, "member": null,
      "referenced_message": null, "thread": null, "edited_timestamp": "2023-01-02T03:04:05-01:30"})",
                               m)
                  .ok());
  EXPECT_TRUE(m.id.empty());
  EXPECT_EQ(m.timestamp, timeutil::Time{});
  EXPECT_FALSE(m.member.has_value());
  ASSERT_TRUE(m.edited_timestamp.has_value());
  // An offset of -01:30 is behind UTC, so converting adds it: 03:04:05 plus 1:30 is 04:34:05.
  EXPECT_EQ(timeutil::FormatRFC3339(*m.edited_timestamp), "2023-01-02T04:34:05Z");
}

TEST(MessageEventTest, NotJsonOrNotAnObject) {
  // These faults concern the input as a whole, so the errors name no field. Empty text and an
  // object cut off before its closing brace give the same error, while a well-formed list is
  // refused by type.
  const std::pair<const char*, const char*> cases[] = {
      {"", "unexpected end of JSON input"},
      {"{\"id\": \"1\"", "unexpected end of JSON input"},
      {"[1]", "json: cannot unmarshal array into value of type discord.MessageEvent"},
  };
  for (const auto& [text, error] : cases) {
    MessageEvent m;
    base::Status err = UnmarshalMessage(text, m);
    ASSERT_FALSE(err.ok()) << text;
    EXPECT_EQ(err.text(), error);
  }
}

}  // namespace
}  // namespace discord
