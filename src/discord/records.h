// Discord's shared objects as the client decodes them: users, members,
// roles, emojis, stickers, channels and threads, voice states, presences,
// guilds and their scheduled events and stage instances.
//
// Members are named after their JSON keys and hold Discord's values as they
// come: identifiers as decimal texts, points in time as timeutil::Time,
// "permissions" as a signed 64-bit integer (sent as a text of digits).
// Only members whose JSON type is certain are kept, since a value of the
// wrong type fails the whole event; everything else Discord sends is
// skipped. Decoding lives in events.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timeutil/rfc3339.h"

namespace discord {

// A signed 64-bit integer that Discord sends as a JSON text of digits
// ("permissions"); a number, or a text that is not an optional minus sign
// and digits fitting 64 bits, fails the decoding.
struct Int64String {
  int64_t value = 0;
  bool operator==(const Int64String&) const = default;
};

struct User {
  std::string id;
  std::string email;
  std::string username;
  std::string avatar;
  std::string locale;
  std::string discriminator;
  std::string global_name;
  std::string token;
  std::string banner;
  bool verified = false;
  bool mfa_enabled = false;
  bool bot = false;
  bool system = false;
  int64_t accent_color = 0;
  int64_t public_flags = 0;
  int64_t premium_type = 0;
  int64_t flags = 0;
};

// A guild member. Events about members also carry "guild_id" here.
struct Member {
  std::string guild_id;
  std::string nick;
  std::string avatar;
  timeutil::Time joined_at;
  std::optional<timeutil::Time> premium_since;
  std::optional<timeutil::Time> communication_disabled_until;
  bool deaf = false;
  bool mute = false;
  bool pending = false;
  User user;
  std::vector<std::string> roles;
  int64_t flags = 0;
  Int64String permissions;
};

struct Role {
  std::string id;
  std::string name;
  int64_t color = 0;
  bool hoist = false;
  std::string icon;
  std::string unicode_emoji;
  int64_t position = 0;
  Int64String permissions;
  bool managed = false;
  bool mentionable = false;
  int64_t flags = 0;
};

// A guild's emoji, and the emoji of a reaction, a button or a select option.
struct Emoji {
  std::string id;
  std::string name;
  std::vector<std::string> roles;
  User user;
  bool require_colons = false;
  bool managed = false;
  bool animated = false;
  bool available = false;
};

struct Sticker {
  std::string id;
  std::string pack_id;
  std::string name;
  std::string description;
  std::string tags;
  int64_t type = 0;
  int64_t format_type = 0;
  bool available = false;
  std::string guild_id;
  std::optional<User> user;
  int64_t sort_value = 0;
};

struct PermissionOverwrite {
  std::string id;
  int64_t type = 0;  // 0 role, 1 member
  std::string allow;
  std::string deny;
};

struct ThreadMetadata {
  bool archived = false;
  int64_t auto_archive_duration = 0;
  timeutil::Time archive_timestamp;
  bool locked = false;
  bool invitable = false;
  std::optional<timeutil::Time> create_timestamp;
};

// A member of a thread. THREAD_MEMBER_UPDATE adds "guild_id".
struct ThreadMember {
  std::string id;  // the thread
  std::string user_id;
  std::string guild_id;
  timeutil::Time join_timestamp;
  int64_t flags = 0;
  std::optional<Member> member;
};

struct ForumTag {
  std::string id;
  std::string name;
  bool moderated = false;
  std::string emoji_id;
  std::string emoji_name;
};

struct DefaultReaction {
  std::string emoji_id;
  std::string emoji_name;
};

// A channel or thread; also the channel mentions of a message ("id",
// "guild_id", "type", "name").
struct Channel {
  std::string id;
  int64_t type = 0;
  std::string guild_id;
  int64_t position = 0;
  std::vector<PermissionOverwrite> permission_overwrites;
  std::string name;
  std::string topic;
  bool nsfw = false;
  std::string last_message_id;
  int64_t bitrate = 0;
  int64_t user_limit = 0;
  int64_t rate_limit_per_user = 0;
  std::vector<User> recipients;
  std::string icon;
  std::string owner_id;
  std::string application_id;
  std::string parent_id;
  std::optional<timeutil::Time> last_pin_timestamp;
  std::string rtc_region;
  int64_t video_quality_mode = 0;
  int64_t message_count = 0;
  int64_t member_count = 0;
  std::optional<ThreadMetadata> thread_metadata;
  std::optional<ThreadMember> member;
  int64_t default_auto_archive_duration = 0;
  Int64String permissions;
  int64_t flags = 0;
  int64_t total_message_sent = 0;
  std::vector<ForumTag> available_tags;
  std::vector<std::string> applied_tags;
  std::optional<DefaultReaction> default_reaction_emoji;
  int64_t default_thread_rate_limit_per_user = 0;
  int64_t default_sort_order = 0;
  int64_t default_forum_layout = 0;
  bool newly_created = false;  // THREAD_CREATE of a new thread
};

struct VoiceState {
  std::string guild_id;
  std::string channel_id;
  std::string user_id;
  std::optional<Member> member;
  std::string session_id;
  bool deaf = false;
  bool mute = false;
  bool self_deaf = false;
  bool self_mute = false;
  bool self_stream = false;
  bool self_video = false;
  bool suppress = false;
  std::optional<timeutil::Time> request_to_speak_timestamp;
};

struct ActivityTimestamps {
  int64_t start = 0;  // Unix milliseconds
  int64_t end = 0;
};

struct ActivityEmoji {
  std::string id;
  std::string name;
  bool animated = false;
};

// An activity of a presence.
struct Activity {
  std::string name;
  int64_t type = 0;
  std::string url;
  int64_t created_at = 0;  // Unix milliseconds
  ActivityTimestamps timestamps;
  std::string application_id;
  std::string details;
  std::string state;
  std::optional<ActivityEmoji> emoji;
  bool instance = false;
  int64_t flags = 0;
};

struct ClientStatus {
  std::string desktop;
  std::string mobile;
  std::string web;
};

struct Presence {
  User user;  // only "id" is certain
  std::string guild_id;
  std::string status;
  std::vector<Activity> activities;
  ClientStatus client_status;
};

struct StageInstance {
  std::string id;
  std::string guild_id;
  std::string channel_id;
  std::string topic;
  int64_t privacy_level = 0;
  bool discoverable_disabled = false;
  std::string guild_scheduled_event_id;
};

struct ScheduledEventMetadata {
  std::string location;
};

struct ScheduledEvent {
  std::string id;
  std::string guild_id;
  std::string channel_id;
  std::string creator_id;
  std::string name;
  std::string description;
  timeutil::Time scheduled_start_time;
  std::optional<timeutil::Time> scheduled_end_time;
  int64_t privacy_level = 0;
  int64_t status = 0;
  int64_t entity_type = 0;
  std::string entity_id;
  std::optional<ScheduledEventMetadata> entity_metadata;
  std::optional<User> creator;
  int64_t user_count = 0;
  std::string image;
};

// A guild as GUILD_CREATE and GUILD_UPDATE send it; the members from
// "joined_at" on come only with GUILD_CREATE.
struct Guild {
  std::string id;
  std::string name;
  std::string icon;
  std::string icon_hash;
  std::string splash;
  std::string discovery_splash;
  bool owner = false;
  std::string owner_id;
  Int64String permissions;
  std::string region;
  std::string afk_channel_id;
  int64_t afk_timeout = 0;
  bool widget_enabled = false;
  std::string widget_channel_id;
  int64_t verification_level = 0;
  int64_t default_message_notifications = 0;
  int64_t explicit_content_filter = 0;
  std::vector<Role> roles;
  std::vector<Emoji> emojis;
  std::vector<std::string> features;
  int64_t mfa_level = 0;
  std::string application_id;
  std::string system_channel_id;
  int64_t system_channel_flags = 0;
  std::string rules_channel_id;
  int64_t max_presences = 0;
  int64_t max_members = 0;
  std::string vanity_url_code;
  std::string description;
  std::string banner;
  int64_t premium_tier = 0;
  int64_t premium_subscription_count = 0;
  std::string preferred_locale;
  std::string public_updates_channel_id;
  int64_t max_video_channel_users = 0;
  int64_t max_stage_video_channel_users = 0;
  int64_t approximate_member_count = 0;
  int64_t approximate_presence_count = 0;
  int64_t nsfw_level = 0;
  std::vector<Sticker> stickers;
  bool premium_progress_bar_enabled = false;
  std::string safety_alerts_channel_id;

  timeutil::Time joined_at;
  bool large = false;
  bool unavailable = false;
  int64_t member_count = 0;
  std::vector<VoiceState> voice_states;
  std::vector<Member> members;
  std::vector<Channel> channels;
  std::vector<Channel> threads;
  std::vector<Presence> presences;
  std::vector<StageInstance> stage_instances;
  std::vector<ScheduledEvent> guild_scheduled_events;
};

// A guild not (yet) available: READY's "guilds" and GUILD_DELETE.
struct UnavailableGuild {
  std::string id;
  bool unavailable = false;
};

}  // namespace discord
