// The records of Discord's gateway dispatch events, one kind per event name,
// each after Discord's documented object for that event. Event names whose
// payload is one of the shared objects use that object directly:
//
//   CHANNEL_CREATE/UPDATE/DELETE, THREAD_CREATE/UPDATE/DELETE   Channel
//   GUILD_CREATE/UPDATE                                         Guild
//   GUILD_DELETE                                                UnavailableGuild
//   GUILD_MEMBER_ADD/UPDATE                                     Member
//   GUILD_SCHEDULED_EVENT_CREATE/UPDATE/DELETE                  ScheduledEvent
//   MESSAGE_CREATE/UPDATE                                       MessageEvent
//   PRESENCE_UPDATE                                             Presence
//   STAGE_INSTANCE_EVENT_CREATE/UPDATE/DELETE                   StageInstance
//   THREAD_MEMBER_UPDATE                                        ThreadMember
//   USER_UPDATE                                                 User
//   VOICE_STATE_UPDATE                                          VoiceState
//
// and the others have a record of their own below. dispatch.h maps every
// name to its kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discord/message.h"
#include "discord/records.h"
#include "json/decode.h"
#include "timeutil/rfc3339.h"

namespace discord {

struct ReadyApplication {
  std::string id;
  int64_t flags = 0;
};

// READY: the session is open. Its "session_id" is what a resume needs.
struct ReadyEvent {
  int64_t v = 0;
  User user;
  std::vector<UnavailableGuild> guilds;
  std::string session_id;
  std::string resume_gateway_url;
  std::vector<int64_t> shard;  // [index, count], when sharded
  ReadyApplication application;
  std::vector<Channel> private_channels;
};

// RESUMED carries nothing the client keeps.
struct ResumedEvent {};

struct ApplicationCommandPermission {
  std::string id;
  int64_t type = 0;
  bool permission = false;
};

struct ApplicationCommandPermissionsUpdate {
  std::string id;
  std::string application_id;
  std::string guild_id;
  std::vector<ApplicationCommandPermission> permissions;
};

struct AutoModerationActionMetadata {
  std::string channel_id;
  int64_t duration_seconds = 0;
  std::string custom_message;
};

struct AutoModerationAction {
  int64_t type = 0;
  std::optional<AutoModerationActionMetadata> metadata;
};

struct AutoModerationTriggerMetadata {
  std::vector<std::string> keyword_filter;
  std::vector<std::string> regex_patterns;
  std::vector<int64_t> presets;
  std::vector<std::string> allow_list;
  int64_t mention_total_limit = 0;
  bool mention_raid_protection_enabled = false;
};

// AUTO_MODERATION_RULE_CREATE/UPDATE/DELETE.
struct AutoModerationRule {
  std::string id;
  std::string guild_id;
  std::string name;
  std::string creator_id;
  int64_t event_type = 0;
  int64_t trigger_type = 0;
  AutoModerationTriggerMetadata trigger_metadata;
  std::vector<AutoModerationAction> actions;
  bool enabled = false;
  std::vector<std::string> exempt_roles;
  std::vector<std::string> exempt_channels;
};

struct AutoModerationActionExecution {
  std::string guild_id;
  AutoModerationAction action;
  std::string rule_id;
  int64_t rule_trigger_type = 0;
  std::string user_id;
  std::string channel_id;
  std::string message_id;
  std::string alert_system_message_id;
  std::string content;
  std::string matched_keyword;
  std::string matched_content;
};

struct ChannelPinsUpdate {
  std::string guild_id;
  std::string channel_id;
  std::optional<timeutil::Time> last_pin_timestamp;
};

struct AuditLogChange {
  std::string key;
  json::RawValue new_value;  // any JSON value, kept as sent
  json::RawValue old_value;
};

struct GuildAuditLogEntryCreate {
  std::string id;
  std::string guild_id;
  std::string target_id;
  std::string user_id;
  int64_t action_type = 0;
  std::string reason;
  std::vector<AuditLogChange> changes;
};

// GUILD_BAN_ADD and GUILD_BAN_REMOVE.
struct GuildBan {
  std::string guild_id;
  User user;
};

struct GuildEmojisUpdate {
  std::string guild_id;
  std::vector<Emoji> emojis;
};

struct GuildIntegrationsUpdate {
  std::string guild_id;
};

struct GuildMembersChunk {
  std::string guild_id;
  std::vector<Member> members;
  int64_t chunk_index = 0;
  int64_t chunk_count = 0;
  std::vector<Presence> presences;
  std::string nonce;
};

struct GuildMemberRemove {
  std::string guild_id;
  User user;
};

// GUILD_ROLE_CREATE and GUILD_ROLE_UPDATE.
struct GuildRoleEvent {
  std::string guild_id;
  Role role;
};

struct GuildRoleDelete {
  std::string guild_id;
  std::string role_id;
};

// GUILD_SCHEDULED_EVENT_USER_ADD and GUILD_SCHEDULED_EVENT_USER_REMOVE.
struct GuildScheduledEventUser {
  std::string guild_scheduled_event_id;
  std::string user_id;
  std::string guild_id;
};

// An option of an application command as invoked; "value" is a text, a
// number or a boolean depending on the option's type, so it is kept raw.
struct InteractionDataOption {
  std::string name;
  int64_t type = 0;
  json::RawValue value;
  std::vector<InteractionDataOption> options;
  bool focused = false;
};

// "data" of an interaction: an application command's, a component's or a
// modal's, depending on the interaction's type.
struct InteractionData {
  std::string id;
  std::string name;
  int64_t type = 0;
  std::string guild_id;
  std::string target_id;
  std::vector<InteractionDataOption> options;
  std::string custom_id;
  int64_t component_type = 0;
  std::vector<std::string> values;
  std::vector<Component> components;
};

// INTERACTION_CREATE.
struct Interaction {
  std::string id;
  std::string application_id;
  int64_t type = 0;
  std::optional<InteractionData> data;
  std::string guild_id;
  std::optional<Channel> channel;
  std::string channel_id;
  std::optional<Member> member;
  std::optional<User> user;
  std::string token;
  int64_t version = 0;
  std::unique_ptr<MessageEvent> message;
  Int64String app_permissions;
  std::string locale;
  std::string guild_locale;
};

struct InviteCreate {
  std::string channel_id;
  std::string code;
  timeutil::Time created_at;
  std::string guild_id;
  std::optional<User> inviter;
  int64_t max_age = 0;
  int64_t max_uses = 0;
  int64_t target_type = 0;
  std::optional<User> target_user;
  bool temporary = false;
  int64_t uses = 0;
};

struct InviteDelete {
  std::string channel_id;
  std::string guild_id;
  std::string code;
};

struct MessageDelete {
  std::string id;
  std::string channel_id;
  std::string guild_id;
};

struct MessageDeleteBulk {
  std::vector<std::string> ids;
  std::string channel_id;
  std::string guild_id;
};

// MESSAGE_REACTION_ADD and MESSAGE_REACTION_REMOVE ("member" and
// "message_author_id" only with ADD).
struct MessageReactionEvent {
  std::string user_id;
  std::string channel_id;
  std::string message_id;
  std::string guild_id;
  std::optional<Member> member;
  Emoji emoji;
  std::string message_author_id;
  bool burst = false;
  int64_t type = 0;
};

struct MessageReactionRemoveAll {
  std::string channel_id;
  std::string message_id;
  std::string guild_id;
};

// PRESENCES_REPLACE: its "d" is a bare list of presences.
struct PresencesReplace {
  std::vector<Presence> presences;
};

struct ThreadListSync {
  std::string guild_id;
  std::vector<std::string> channel_ids;
  std::vector<Channel> threads;
  std::vector<ThreadMember> members;
};

struct ThreadMembersUpdate {
  std::string id;
  std::string guild_id;
  int64_t member_count = 0;
  std::vector<ThreadMember> added_members;
  std::vector<std::string> removed_member_ids;
};

struct TypingStart {
  std::string channel_id;
  std::string guild_id;
  std::string user_id;
  int64_t timestamp = 0;  // Unix seconds
  std::optional<Member> member;
};

struct VoiceServerUpdate {
  std::string token;
  std::string guild_id;
  std::string endpoint;
};

struct WebhooksUpdate {
  std::string guild_id;
  std::string channel_id;
};

}  // namespace discord
