/*
 * Checks the event table and the decoder behind each of its names. A test passes a name and JSON
 * text to Decode, which finds the table entry and runs its decode function; Record or Pick then
 * gets the typed record back out of the type-erased Event. Three large events are read from
 * fixture files, the smaller ones come from an inline table, and a last test feeds every decoder
 * empty, null and broken data. The count of 57 names ties the tests together, so an event added to
 * the table without a payload here makes them fail.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "base_printers.h"
#include "discord/dispatch.h"
#include "discord/events.h"

namespace discord {
namespace {

// Returns the file's bytes unchanged, since it is opened in binary mode. A file that is missing or
// empty yields an empty string and a recorded failure that names it; the test then goes on and its
// decode check reports the rest. EXPECT is used because ASSERT needs a function that returns void.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(DISCORD_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

// Takes the route through the table rather than calling a decoder directly, so a test also covers
// the lookup. The name is passed on to decode because several names share one record type, and the
// event must still report the name it arrived under.
DecodedEvent Decode(std::string_view name, std::string_view data) {
  const EventKind* kind = FindEventKind(name);
  EXPECT_NE(kind, nullptr) << name;
  // EXPECT_NE only records the failure and carries on, so this return keeps the null pointer from
  // being used below. The error it carries stops callers that assert a successful decode.
  if (kind == nullptr) return DecodedEvent{Event::Make<int>("", nullptr), base::Error("unknown")};
  return kind->decode(name, data);
}

// The record of an event, or a failed test.
template <class T>
const T& Record(const DecodedEvent& e) {
  // As gives null when the event holds a record of another type, so this line checks that the
  // table maps the name to the expected type.
  const T* r = e.event.As<T>();
  EXPECT_NE(r, nullptr) << e.event.name();
  // The function returns a reference, so the fallback must outlive the call; being static, there
  // is one per record type. With it a test can go on reading fields after a type mismatch without
  // touching a null pointer.
  static const T empty{};
  return r ? *r : empty;
}

// Raise this count, and the one at the end of the test of all events, when a name is added to the
// table.
TEST(EventsTest, TheTableHoldsTheFiftySevenNames) {
  std::set<std::string_view> names;
  // A set drops duplicates, so a name listed twice would leave the size below the number of
  // entries and show up in the count.
  for (const EventKind& k : EventKinds()) names.insert(k.name);
  EXPECT_EQ(names.size(), 57u);
  EXPECT_EQ(FindEventKind("MESSAGE_CREATE")->name, "MESSAGE_CREATE");
  // In alphabetical order this is the first of the names and WEBHOOKS_UPDATE the last, so both
  // ends of the table are looked up as well as the middle.
  EXPECT_EQ(FindEventKind("APPLICATION_COMMAND_PERMISSIONS_UPDATE")->name,
            "APPLICATION_COMMAND_PERMISSIONS_UPDATE");
  EXPECT_EQ(FindEventKind("WEBHOOKS_UPDATE")->name, "WEBHOOKS_UPDATE");
  // Lookup is exact and case-sensitive. "A" sorts before the first name and "ZZZ" after the last,
  // while MESSAGE_REACTION_REMOVE_EMOJI begins with a known name, MESSAGE_REACTION_REMOVE, and
  // must not be taken for it.
  for (const char* unknown : {"", "message_create", "MESSAGE_REACTION_REMOVE_EMOJI", "ZZZ", "A"}) {
    EXPECT_EQ(FindEventKind(unknown), nullptr) << unknown;
  }
}

TEST(EventsTest, ReadyAsDiscordSendsIt) {
  DecodedEvent e = Decode("READY", Fixture("ready.json"));
  // A failed decode can still leave a partly filled record, so the error is checked before any
  // field is trusted.
  ASSERT_TRUE(e.error.ok()) << e.error.text();
  const ReadyEvent& r = Record<ReadyEvent>(e);
  EXPECT_EQ(r.v, 9);
  EXPECT_EQ(r.session_id, "8d4f2c1e9b7a6d5c3f2e1a0b9c8d7e6f");
  EXPECT_EQ(r.resume_gateway_url, "wss://gateway-us-east1-b.discord.gg");
  EXPECT_EQ(r.user.id, "100000000000000001");
  EXPECT_TRUE(r.user.bot);
  // ASSERT rather than EXPECT: with fewer than two guilds, guilds[1] below would read past the end
  // of the vector.
  ASSERT_EQ(r.guilds.size(), 2u);
  EXPECT_EQ(r.guilds[1].id, "300000000000000002");
  EXPECT_TRUE(r.guilds[1].unavailable);
  EXPECT_EQ(r.application.flags, 8953856);
}

// Exercises the deepest nesting of the fixtures: roles, channels with overwrites and tags,
// threads, members and voice states all sit inside one guild. One or two fields are sampled from
// each list.
TEST(EventsTest, GuildCreateAsDiscordSendsIt) {
  DecodedEvent e = Decode("GUILD_CREATE", Fixture("guild_create.json"));
  ASSERT_TRUE(e.error.ok()) << e.error.text();
  const Guild& g = Record<Guild>(e);
  EXPECT_EQ(g.id, "300000000000000001");
  EXPECT_EQ(g.name, "Replybot Test Server");
  EXPECT_EQ(g.afk_timeout, 300);
  ASSERT_EQ(g.roles.size(), 3u);
  // The value is above 4294967295, the largest unsigned 32-bit number, so it survives only if
  // permissions are held in a 64-bit integer.
  EXPECT_EQ(g.roles[0].permissions.value, 1071698660929);
  EXPECT_EQ(g.roles[1].color, 3447003);
  // Lists whose size is not asserted first are read with at(), which throws on a missing element;
  // googletest reports that as a failure instead of reading out of bounds.
  EXPECT_EQ(g.emojis.at(0).name, "wave");
  EXPECT_EQ(g.stickers.at(0).format_type, 1);
  ASSERT_EQ(g.channels.size(), 4u);
  EXPECT_EQ(g.channels[0].permission_overwrites.at(1).type, 1);
  // Unlike a role's permissions, which are parsed to an integer, the deny mask of an overwrite
  // stays the text that was received.
  EXPECT_EQ(g.channels[0].permission_overwrites.at(0).deny, "2048");
  EXPECT_EQ(g.channels[1].bitrate, 64000);
  // The expected name is spelled as UTF-8 byte escapes, so the comparison does not depend on the
  // encoding the compiler assumes for this source.
  EXPECT_EQ(g.channels[3].available_tags.at(0).emoji_name, "\xE2\x9D\x93");
  EXPECT_EQ(g.threads.at(0).thread_metadata->auto_archive_duration, 4320);
  EXPECT_EQ(g.members.at(0).user.username, "replybot");
  EXPECT_EQ(g.voice_states.at(0).session_id, "9a8b7c6d5e4f");
  EXPECT_EQ(g.guild_scheduled_events.at(0).user_count, 5);
  // The milliseconds must survive parsing and formatting. Times without a fraction are printed
  // without one, as the rows with "2023-06-01T12:00:00Z" show further down.
  EXPECT_EQ(timeutil::FormatRFC3339(g.joined_at), "2023-06-01T12:00:00.123Z");
}

TEST(EventsTest, InteractionCreateAsDiscordSendsIt) {
  DecodedEvent e = Decode("INTERACTION_CREATE", Fixture("interaction_create.json"));
  ASSERT_TRUE(e.error.ok()) << e.error.text();
  const Interaction& i = Record<Interaction>(e);
  EXPECT_EQ(i.id, "1200000000000000001");
  EXPECT_EQ(i.type, 2);
  // The data of an interaction is optional, so its presence is asserted before the arrow operator
  // is used on it.
  ASSERT_TRUE(i.data.has_value());
  EXPECT_EQ(i.data->name, "echo");
  ASSERT_EQ(i.data->options.size(), 3u);
  // Option values are kept as raw JSON because their type varies: a string keeps its quotes, while
  // a number and a boolean appear as the bare texts 3 and true. Code that reads them has to decode
  // the bytes itself.
  EXPECT_EQ(i.data->options[0].value.bytes, "\"hello\"");
  EXPECT_EQ(i.data->options[1].value.bytes, "3");
  // Options nest: the third one carries its own list, and the value sits on the inner option.
  EXPECT_EQ(i.data->options[2].options.at(0).value.bytes, "true");
  // This is 2 to the power 51, minus 1, so the low 51 bits are all set and a narrower field would
  // lose some of them.
  EXPECT_EQ(i.member->permissions.value, 2251799813685247);
  EXPECT_EQ(i.member->user.global_name, "Alice");
  EXPECT_EQ(i.channel->name, "general");
  EXPECT_EQ(i.app_permissions.value, 2248473465835073);
}

// One event to decode and the text expected from it. Because pick hides the record's type behind a
// plain function from Event to string, rows for different record types fit in one array.
struct EventRow {
  const char* name;
  const char* data;
  std::function<std::string(const Event&)> pick;  // one identifier or name the event carries
  const char* want;
};

// Wraps a lambda over one record type into the uniform function a row needs. Naming T in the row
// makes the row check the type as well: if the event holds another record, the result is a marker
// text that equals no expected value.
template <class T, class F>
std::function<std::string(const Event&)> Pick(F f) {
  // f is copied into the closure because the returned function outlives this call's parameter.
  return [f](const Event& e) -> std::string {
    const T* r = e.As<T>();
    // The conversion to std::string lets a lambda return either a string or a literal, as the
    // RESUMED row does.
    return r ? std::string(f(*r)) : "<record of another kind>";
  };
}

// A small payload of every other event, shaped as Discord documents it.
TEST(EventsTest, EveryEventDecodesItsDocumentedShape) {
  const EventRow rows[] = {
      {"APPLICATION_COMMAND_PERMISSIONS_UPDATE",
       R"({"id":"13","application_id":"1","guild_id":"3","permissions":[{"id":"5","type":1,"permission":true}]})",
       Pick<ApplicationCommandPermissionsUpdate>([](auto& r) { return r.permissions.at(0).id; }), "5"},
      {"AUTO_MODERATION_ACTION_EXECUTION",
       R"({"guild_id":"3","action":{"type":1,"metadata":{"custom_message":"no"}},"rule_id":"7","rule_trigger_type":1,"user_id":"2","channel_id":"4","message_id":"11","alert_system_message_id":null,"content":"bad","matched_keyword":"bad","matched_content":"bad"})",
       Pick<AutoModerationActionExecution>([](auto& r) { return r.rule_id + r.action.metadata->custom_message; }), "7no"},
      {"AUTO_MODERATION_RULE_CREATE",
       R"({"id":"7","guild_id":"3","name":"Keywords","creator_id":"2","event_type":1,"trigger_type":1,"trigger_metadata":{"keyword_filter":["bad"],"regex_patterns":[],"allow_list":[]},"actions":[{"type":1,"metadata":{}}],"enabled":true,"exempt_roles":[],"exempt_channels":["4"]})",
       Pick<AutoModerationRule>([](auto& r) { return r.name + r.trigger_metadata.keyword_filter.at(0); }), "Keywordsbad"},
      {"AUTO_MODERATION_RULE_DELETE", R"({"id":"7","guild_id":"3","name":"Spam","trigger_type":3,"trigger_metadata":{},"actions":[],"enabled":false})",
       Pick<AutoModerationRule>([](auto& r) { return r.name; }), "Spam"},
      {"AUTO_MODERATION_RULE_UPDATE", R"({"id":"7","guild_id":"3","name":"Mentions","trigger_type":5,"trigger_metadata":{"mention_total_limit":5,"mention_raid_protection_enabled":true},"actions":[{"type":3,"metadata":{"duration_seconds":60}}]})",
       Pick<AutoModerationRule>([](auto& r) { return std::to_string(r.actions.at(0).metadata->duration_seconds); }), "60"},
      {"CHANNEL_CREATE", R"({"id":"4","type":0,"guild_id":"3","name":"new","position":5,"permission_overwrites":[],"nsfw":false,"parent_id":null})",
       Pick<Channel>([](auto& r) { return r.name; }), "new"},
      {"CHANNEL_DELETE", R"({"id":"4","type":2,"guild_id":"3","name":"gone","bitrate":64000,"user_limit":10})",
       Pick<Channel>([](auto& r) { return r.id; }), "4"},
      {"CHANNEL_PINS_UPDATE", R"({"guild_id":"3","channel_id":"4","last_pin_timestamp":"2023-06-01T12:00:00+00:00"})",
       Pick<ChannelPinsUpdate>([](auto& r) { return timeutil::FormatRFC3339(*r.last_pin_timestamp); }), "2023-06-01T12:00:00Z"},
      {"CHANNEL_UPDATE", R"({"id":"4","type":0,"name":"renamed","topic":"t","rate_limit_per_user":10,"last_pin_timestamp":null})",
       Pick<Channel>([](auto& r) { return r.name; }), "renamed"},
      {"GUILD_AUDIT_LOG_ENTRY_CREATE", R"({"id":"15","guild_id":"3","target_id":"2","user_id":"1","action_type":24,"reason":null,"changes":[{"key":"nick","new_value":"bob","old_value":null},{"key":"$add","new_value":[{"id":"5","name":"r"}]}],"options":{"count":"1"}})",
       Pick<GuildAuditLogEntryCreate>([](auto& r) { return r.changes.at(1).new_value.bytes; }), R"([{"id":"5","name":"r"}])"},
      {"GUILD_BAN_ADD", R"({"guild_id":"3","user":{"id":"2","username":"bob","avatar":null,"discriminator":"0","public_flags":0}})",
       Pick<GuildBan>([](auto& r) { return r.user.username; }), "bob"},
      {"GUILD_BAN_REMOVE", R"({"guild_id":"3","user":{"id":"2","username":"bob"}})",
       Pick<GuildBan>([](auto& r) { return r.user.id; }), "2"},
      {"GUILD_DELETE", R"({"id":"3","unavailable":true})", Pick<UnavailableGuild>([](auto& r) { return r.id; }), "3"},
      {"GUILD_EMOJIS_UPDATE", R"({"guild_id":"3","emojis":[{"id":"6","name":"wave","roles":[],"user":{"id":"2"},"require_colons":true,"managed":false,"animated":true,"available":true}]})",
       Pick<GuildEmojisUpdate>([](auto& r) { return r.emojis.at(0).user.id; }), "2"},
      {"GUILD_INTEGRATIONS_UPDATE", R"({"guild_id":"3"})", Pick<GuildIntegrationsUpdate>([](auto& r) { return r.guild_id; }), "3"},
      {"GUILD_MEMBERS_CHUNK", R"({"guild_id":"3","members":[{"user":{"id":"2"},"roles":[],"joined_at":"2021-01-01T00:00:00+00:00","deaf":false,"mute":false}],"chunk_index":0,"chunk_count":1,"not_found":[],"nonce":"n1"})",
       Pick<GuildMembersChunk>([](auto& r) { return r.members.at(0).user.id + r.nonce; }), "2n1"},
      {"GUILD_MEMBER_ADD", R"({"guild_id":"3","user":{"id":"2","username":"bob"},"roles":[],"joined_at":"2023-06-01T12:00:00.5+00:00","premium_since":null,"deaf":false,"mute":false,"pending":true,"flags":1})",
       Pick<Member>([](auto& r) { return r.guild_id + "/" + r.user.username; }), "3/bob"},
      {"GUILD_MEMBER_REMOVE", R"({"guild_id":"3","user":{"id":"2","username":"bob"}})",
       Pick<GuildMemberRemove>([](auto& r) { return r.user.id; }), "2"},
      {"GUILD_MEMBER_UPDATE", R"({"guild_id":"3","roles":["5"],"user":{"id":"2"},"nick":"b","avatar":null,"joined_at":"2023-06-01T12:00:00+00:00","communication_disabled_until":"2023-06-02T12:00:00+00:00"})",
       Pick<Member>([](auto& r) { return r.nick + timeutil::FormatRFC3339(*r.communication_disabled_until); }), "b2023-06-02T12:00:00Z"},
      {"GUILD_ROLE_CREATE", R"({"guild_id":"3","role":{"id":"5","name":"mods","color":255,"hoist":true,"position":3,"permissions":"8","managed":false,"mentionable":true,"tags":{}}})",
       Pick<GuildRoleEvent>([](auto& r) { return r.role.name + std::to_string(r.role.permissions.value); }), "mods8"},
      {"GUILD_ROLE_DELETE", R"({"guild_id":"3","role_id":"5"})", Pick<GuildRoleDelete>([](auto& r) { return r.role_id; }), "5"},
      {"GUILD_ROLE_UPDATE", R"({"guild_id":"3","role":{"id":"5","name":"admins","permissions":"0"}})",
       Pick<GuildRoleEvent>([](auto& r) { return r.role.name; }), "admins"},
      {"GUILD_SCHEDULED_EVENT_CREATE", R"({"id":"9","guild_id":"3","channel_id":null,"creator_id":"2","name":"Party","scheduled_start_time":"2023-07-01T18:00:00+00:00","scheduled_end_time":"2023-07-01T20:00:00+00:00","privacy_level":2,"status":1,"entity_type":3,"entity_id":null,"entity_metadata":{"location":"Park"},"creator":{"id":"2"}})",
       Pick<ScheduledEvent>([](auto& r) { return r.name + r.entity_metadata->location; }), "PartyPark"},
      {"GUILD_SCHEDULED_EVENT_DELETE", R"({"id":"9","guild_id":"3","name":"Party","scheduled_start_time":"2023-07-01T18:00:00+00:00","status":4,"entity_type":3})",
       Pick<ScheduledEvent>([](auto& r) { return std::to_string(r.status); }), "4"},
      {"GUILD_SCHEDULED_EVENT_UPDATE", R"({"id":"9","guild_id":"3","name":"Party!","scheduled_start_time":"2023-07-01T18:00:00+00:00","status":2,"entity_type":2,"channel_id":"4"})",
       Pick<ScheduledEvent>([](auto& r) { return r.name; }), "Party!"},
      {"GUILD_SCHEDULED_EVENT_USER_ADD", R"({"guild_scheduled_event_id":"9","user_id":"2","guild_id":"3"})",
       Pick<GuildScheduledEventUser>([](auto& r) { return r.user_id; }), "2"},
      {"GUILD_SCHEDULED_EVENT_USER_REMOVE", R"({"guild_scheduled_event_id":"9","user_id":"2","guild_id":"3"})",
       Pick<GuildScheduledEventUser>([](auto& r) { return r.guild_scheduled_event_id; }), "9"},
      {"GUILD_UPDATE", R"({"id":"3","name":"Renamed","icon":null,"owner_id":"2","roles":[],"emojis":[],"features":[],"premium_tier":2})",
       Pick<Guild>([](auto& r) { return r.name; }), "Renamed"},
      {"INVITE_CREATE", R"({"channel_id":"4","code":"abc","created_at":"2023-06-01T12:00:00.000000+00:00","guild_id":"3","inviter":{"id":"2"},"max_age":86400,"max_uses":0,"temporary":false,"uses":0})",
       Pick<InviteCreate>([](auto& r) { return r.code + std::to_string(r.max_age); }), "abc86400"},
      {"INVITE_DELETE", R"({"channel_id":"4","guild_id":"3","code":"abc"})", Pick<InviteDelete>([](auto& r) { return r.code; }), "abc"},
      {"MESSAGE_DELETE", R"({"id":"11","channel_id":"4","guild_id":"3"})", Pick<MessageDelete>([](auto& r) { return r.id; }), "11"},
      {"MESSAGE_DELETE_BULK", R"({"ids":["11","12"],"channel_id":"4","guild_id":"3"})",
       Pick<MessageDeleteBulk>([](auto& r) { return r.ids.at(1); }), "12"},
      {"MESSAGE_REACTION_ADD", R"({"user_id":"2","type":0,"message_id":"11","message_author_id":"1","member":{"user":{"id":"2"},"roles":[],"joined_at":"2021-01-01T00:00:00+00:00"},"emoji":{"name":"\ud83d\udc4d","id":null},"channel_id":"4","burst":false,"guild_id":"3","burst_colors":[]})",
       Pick<MessageReactionEvent>([](auto& r) { return r.emoji.name; }), "\xF0\x9F\x91\x8D"},
      {"MESSAGE_REACTION_REMOVE", R"({"user_id":"2","type":0,"message_id":"11","emoji":{"name":"wave","id":"6"},"channel_id":"4","burst":false,"guild_id":"3"})",
       Pick<MessageReactionEvent>([](auto& r) { return r.emoji.id; }), "6"},
      {"MESSAGE_REACTION_REMOVE_ALL", R"({"channel_id":"4","message_id":"11","guild_id":"3"})",
       Pick<MessageReactionRemoveAll>([](auto& r) { return r.message_id; }), "11"},
      {"MESSAGE_UPDATE", R"({"id":"11","channel_id":"4","content":"edited","edited_timestamp":"2023-06-01T12:05:00+00:00","author":{"id":"2"}})",
       Pick<MessageEvent>([](auto& r) { return r.content; }), "edited"},
      {"PRESENCES_REPLACE", R"([{"user":{"id":"2"},"status":"online","activities":[],"client_status":{"desktop":"online"}}])",
       Pick<PresencesReplace>([](auto& r) { return r.presences.at(0).client_status.desktop; }), "online"},
      {"PRESENCE_UPDATE", R"({"user":{"id":"2"},"guild_id":"3","status":"idle","activities":[{"name":"Game","type":0,"created_at":1685620800000,"timestamps":{"start":1685620000000},"application_id":"8","details":"d","state":"s","emoji":null,"buttons":["Join"]}],"client_status":{"mobile":"idle"}})",
       Pick<Presence>([](auto& r) { return r.activities.at(0).name + std::to_string(r.activities.at(0).timestamps.start); }), "Game1685620000000"},
      {"RESUMED", R"({"_trace":["[\"gateway-prd\",{\"micros\":1}]"]})", Pick<ResumedEvent>([](auto&) { return "ok"; }), "ok"},
      {"STAGE_INSTANCE_EVENT_CREATE", R"({"id":"10","guild_id":"3","channel_id":"4","topic":"Talk","privacy_level":2,"discoverable_disabled":false,"guild_scheduled_event_id":null})",
       Pick<StageInstance>([](auto& r) { return r.topic; }), "Talk"},
      {"STAGE_INSTANCE_EVENT_DELETE", R"({"id":"10","guild_id":"3","channel_id":"4","topic":"Talk","privacy_level":2})",
       Pick<StageInstance>([](auto& r) { return r.id; }), "10"},
      {"STAGE_INSTANCE_EVENT_UPDATE", R"({"id":"10","guild_id":"3","channel_id":"4","topic":"New","privacy_level":2})",
       Pick<StageInstance>([](auto& r) { return r.topic; }), "New"},
      {"THREAD_CREATE", R"({"id":"20","type":11,"guild_id":"3","parent_id":"4","owner_id":"2","name":"t","newly_created":true,"thread_metadata":{"archived":false,"archive_timestamp":"2023-06-01T12:00:00+00:00","auto_archive_duration":60,"locked":false},"member":{"id":"20","user_id":"2","join_timestamp":"2023-06-01T12:00:00+00:00","flags":1}})",
       Pick<Channel>([](auto& r) { return r.name + r.member->user_id; }), "t2"},
      {"THREAD_DELETE", R"({"id":"20","type":11,"guild_id":"3","parent_id":"4"})", Pick<Channel>([](auto& r) { return r.parent_id; }), "4"},
      {"THREAD_LIST_SYNC", R"({"guild_id":"3","channel_ids":["4"],"threads":[{"id":"20","type":11,"name":"t"}],"members":[{"id":"20","user_id":"2","join_timestamp":"2023-06-01T12:00:00+00:00","flags":0}]})",
       Pick<ThreadListSync>([](auto& r) { return r.threads.at(0).id + r.members.at(0).user_id; }), "202"},
      {"THREAD_MEMBERS_UPDATE", R"({"id":"20","guild_id":"3","member_count":2,"added_members":[{"id":"20","user_id":"5","join_timestamp":"2023-06-01T12:00:00+00:00","flags":0,"member":{"user":{"id":"5"},"roles":[],"joined_at":"2021-01-01T00:00:00+00:00"},"presence":null}],"removed_member_ids":["6"]})",
       Pick<ThreadMembersUpdate>([](auto& r) { return r.added_members.at(0).member->user.id + r.removed_member_ids.at(0); }), "56"},
      {"THREAD_MEMBER_UPDATE", R"({"id":"20","user_id":"2","join_timestamp":"2023-06-01T12:00:00+00:00","flags":1,"guild_id":"3"})",
       Pick<ThreadMember>([](auto& r) { return r.guild_id; }), "3"},
      {"THREAD_UPDATE", R"({"id":"20","type":11,"name":"renamed","thread_metadata":{"archived":true,"archive_timestamp":"2023-06-01T12:00:00+00:00","auto_archive_duration":60,"locked":true}})",
       Pick<Channel>([](auto& r) { return r.name; }), "renamed"},
      {"TYPING_START", R"({"user_id":"2","timestamp":1685620800,"member":{"user":{"id":"2","username":"bob"},"roles":[],"joined_at":"2021-01-01T00:00:00+00:00"},"channel_id":"4","guild_id":"3"})",
       Pick<TypingStart>([](auto& r) { return std::to_string(r.timestamp); }), "1685620800"},
      {"USER_UPDATE", R"({"id":"1","username":"replybot","discriminator":"4821","avatar":null,"bot":true,"flags":0,"verified":true,"email":null,"mfa_enabled":false,"locale":"en-US","premium_type":0})",
       Pick<User>([](auto& r) { return r.username; }), "replybot"},
      {"VOICE_SERVER_UPDATE", R"({"token":"abc123","guild_id":"3","endpoint":"us-east1.discord.media:443"})",
       Pick<VoiceServerUpdate>([](auto& r) { return r.endpoint; }), "us-east1.discord.media:443"},
      {"VOICE_STATE_UPDATE", R"({"guild_id":"3","channel_id":"4","user_id":"2","member":{"user":{"id":"2"},"roles":[],"joined_at":"2021-01-01T00:00:00+00:00"},"session_id":"s","deaf":false,"mute":false,"self_deaf":false,"self_mute":true,"self_stream":false,"self_video":false,"suppress":false,"request_to_speak_timestamp":null})",
       Pick<VoiceState>([](auto& r) { return r.session_id; }), "s"},
      {"WEBHOOKS_UPDATE", R"({"guild_id":"3","channel_id":"4"})", Pick<WebhooksUpdate>([](auto& r) { return r.channel_id; }), "4"},
  };
  // These four have no row above. The first three are decoded from fixture files, and
  // MESSAGE_CREATE is covered by the test below and by dispatch_test.cpp.
  std::set<std::string_view> covered = {"READY", "GUILD_CREATE", "INTERACTION_CREATE", "MESSAGE_CREATE"};
  for (const EventRow& r : rows) {
    // Adds the event name to any failure in this pass, since all rows share the same source lines.
    SCOPED_TRACE(r.name);
    covered.insert(r.name);
    DecodedEvent e = Decode(r.name, r.data);
    // A failed decode ends the whole test here, so rows after the first broken one are not
    // reported until it is mended.
    ASSERT_TRUE(e.error.ok()) << e.error.text();
    // Record types are shared, for example Channel by the CHANNEL_CREATE and THREAD_CREATE rows,
    // so the name is what tells a handler which event occurred.
    EXPECT_EQ(e.event.name(), r.name);
    EXPECT_EQ(r.pick(e.event), r.want);
  }
  // The 53 rows and the four names above make 57. A row with a name unknown to the table already
  // fails in Decode, so together with the table's own count this shows that both hold the same
  // names.
  EXPECT_EQ(covered.size(), 57u);  // every name of the table has its payload here or above
}

// Absent or null "d" decodes to an empty record; anything but the expected
// shape fails with what was filled kept (MESSAGE_CREATE keeps nothing).
TEST(EventsTest, EmptyNullAndMisshapenData) {
  // Runs each decoder straight from the table, so a newly added event is held to these rules
  // without a row of its own. EXPECT lets the loop go on and report every kind that breaks them.
  for (const EventKind& k : EventKinds()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.decode(k.name, "").error, base::OkStatus());
    EXPECT_EQ(k.decode(k.name, "null").error, base::OkStatus());
    // This is valid JSON of the wrong type, while the "{" on the next line is cut off in the
    // middle. The two reach different error paths, a type mismatch and a syntax error, and both
    // must be reported.
    EXPECT_FALSE(k.decode(k.name, "\"text\"").error.ok());
    EXPECT_FALSE(k.decode(k.name, "{").error.ok());
  }
  // The fault is the numeric user id where a string is needed. It comes after guild_id in the
  // text, so guild_id has been stored by the time decoding fails.
  DecodedEvent partial = Decode("GUILD_BAN_ADD", R"({"guild_id":"3","user":{"id":2}})");
  ASSERT_FALSE(partial.error.ok());
  EXPECT_EQ(Record<GuildBan>(partial).guild_id, "3");  // filled before the fault
  // The bad field is last: tts is a number instead of a boolean, after a valid id and author.
  // Under the rule for the other events both would be kept, yet the checks below find an empty id
  // and no author. A handler therefore never sees a half-filled new message.
  DecodedEvent message = Decode("MESSAGE_CREATE", R"({"id":"11","author":{"id":"2"},"tts":1})");
  ASSERT_FALSE(message.error.ok());
  EXPECT_EQ(Record<MessageEvent>(message).id, "");
  EXPECT_FALSE(Record<MessageEvent>(message).author.has_value());
}

}  // namespace
}  // namespace discord
