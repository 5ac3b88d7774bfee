// JSON descriptions of every record, and the table of event kinds.
#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "discord/dispatch.h"
#include "discord/events.h"
#include "discord/message.h"
#include "discord/records.h"
#include "json/decode.h"
#include "json/scanner.h"

// Records whose JSON keys are their member names: DISCORD_RECORD(Type,
// F(member), ...). Keys that are C++ keywords are written out with
// json::Field.
#define DISCORD_RECORD(Type, ...)                                          \
  template <>                                                              \
  struct json::Record<discord::Type> {                                     \
    using T = discord::Type;                                               \
    static constexpr std::string_view kName = #Type, kPackage = "discord"; \
    static constexpr json::Member kMembers[] = {__VA_ARGS__};              \
  };
// Works only inside DISCORD_RECORD, where T is the alias of the record's type. The member's name
// is also turned into the key text: F(guild_id) becomes json::Field<&T::guild_id>("guild_id").
// Renaming a member therefore changes the JSON key it is matched with, unless it is written out
// with json::Field as inline_ and default_ are.
#define F(member) json::Field<&T::member>(#member)

namespace timeutil {

// Points in time are RFC 3339 texts; null leaves the time as it was.
void DecodeJson(json::Decoder& d, Time& out) {
  json::Decoder::Kind k = d.Peek();
  if (k == json::Decoder::Kind::kNull) return d.ReadNull();
  if (k != json::Decoder::Kind::kString) return d.Mismatch(json::Decoder::KindName(k), "time.Time");
  // The raw token still has its quotes, which the substr below takes off: a 22-byte token
  // "2024-01-02T03:04:05Z" leaves the 20 bytes between them. The Peek check above has made sure
  // that this is a string, so both quotes are there to remove.
  std::string_view raw = d.ReadRaw();
  std::string unescaped;
  std::string_view text = raw.substr(1, raw.size() - 2);
  if (text.find('\\') != std::string_view::npos) {
    // The token has been taken from d by now, so a second decoder runs over raw, which still
    // carries the quotes that a JSON string needs. The result goes to unescaped, declared outside
    // this block because text goes on pointing into it until the parse below.
    json::Decoder sub(raw);
    sub.ReadString(unescaped);
    text = unescaped;
  }
  // The time is assigned only after the whole text has parsed, so a malformed one leaves out with
  // its earlier value and passes the parser's own error text to the decoder.
  base::Result<Time> t = ParseRFC3339(text);
  if (!t.ok()) return d.Fail(t.error().text());
  out = *t;
}

}  // namespace timeutil

namespace discord {

// Reads a 64-bit integer that is sent as a JSON string: "-42" with its quotes gives -42. Null
// leaves out as it was, and a bare number is a mismatch, as is every other kind that is not a
// string. Escapes are not resolved here; a backslash fails the character check below.
void DecodeJson(json::Decoder& d, Int64String& out) {
  json::Decoder::Kind k = d.Peek();
  if (k == json::Decoder::Kind::kNull) return d.ReadNull();
  if (k != json::Decoder::Kind::kString) return d.Mismatch(json::Decoder::KindName(k), "int64");
  std::string_view raw = d.ReadRaw();
  std::string_view text = raw.substr(1, raw.size() - 2);
  int64_t v = 0;
  // Three tests together accept only a complete decimal int64. The character check refuses empty
  // text, spaces and a plus sign. "-" passes it but gives from_chars no digits, so ec is set;
  // "9223372036854775808" is one above the largest int64 and sets ec as well. "1-2" parses as 1
  // and stops early, which the comparison of ptr with the end catches.
  bool digits = !text.empty() && text.find_first_not_of("-0123456789") == std::string_view::npos;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (!digits || ec != std::errc() || ptr != text.data() + text.size()) {
    // At most the first 64 bytes of the text are quoted, which bounds the length of the error, and
    // so of the log line built from it, however long the value was.
    std::string shown(text.substr(0, 64));
    return d.Fail("json: invalid use of ,string struct tag, trying to unmarshal \"" + shown +
                  "\" into int64");
  }
  // Reached only when all the checks have passed, so a failed conversion never overwrites the
  // value that out already held.
  out.value = v;
}

// Component has a member table below and this overload too: the overload runs the table and then
// checks the type. It is declared here, ahead of the tables whose records list components.
void DecodeJson(json::Decoder& d, Component& out);
// ResumedEvent and PresencesReplace have no DISCORD_RECORD entry, since one has no members and the
// other arrives as a list rather than an object. These overloads take the place of their tables.
void DecodeJson(json::Decoder& d, ResumedEvent& out);
void DecodeJson(json::Decoder& d, PresencesReplace& out);

}  // namespace discord

// These lists stand outside namespace discord because each one specialises json::Record, which C++
// allows only in a namespace that encloses the template, here the global one. A member added to a
// record's struct must be added to its list as well: without an entry in kMembers the table has
// nothing that ties a JSON key to it.
DISCORD_RECORD(User, F(id), F(email), F(username), F(avatar), F(locale), F(discriminator),
               F(global_name), F(token), F(banner), F(verified), F(mfa_enabled), F(bot), F(system),
               F(accent_color), F(public_flags), F(premium_type), F(flags))
DISCORD_RECORD(Member, F(guild_id), F(nick), F(avatar), F(joined_at), F(premium_since),
               F(communication_disabled_until), F(deaf), F(mute), F(pending), F(user), F(roles),
               F(flags), F(permissions))
DISCORD_RECORD(Role, F(id), F(name), F(color), F(hoist), F(icon), F(unicode_emoji), F(position),
               F(permissions), F(managed), F(mentionable), F(flags))
DISCORD_RECORD(Emoji, F(id), F(name), F(roles), F(user), F(require_colons), F(managed), F(animated),
               F(available))
DISCORD_RECORD(Sticker, F(id), F(pack_id), F(name), F(description), F(tags), F(type), F(format_type),
               F(available), F(guild_id), F(user), F(sort_value))
DISCORD_RECORD(PermissionOverwrite, F(id), F(type), F(allow), F(deny))
DISCORD_RECORD(ThreadMetadata, F(archived), F(auto_archive_duration), F(archive_timestamp), F(locked),
               F(invitable), F(create_timestamp))
DISCORD_RECORD(ThreadMember, F(id), F(user_id), F(guild_id), F(join_timestamp), F(flags), F(member))
DISCORD_RECORD(ForumTag, F(id), F(name), F(moderated), F(emoji_id), F(emoji_name))
DISCORD_RECORD(DefaultReaction, F(emoji_id), F(emoji_name))
DISCORD_RECORD(Channel, F(id), F(type), F(guild_id), F(position), F(permission_overwrites), F(name),
               F(topic), F(nsfw), F(last_message_id), F(bitrate), F(user_limit),
               F(rate_limit_per_user), F(recipients), F(icon), F(owner_id), F(application_id),
               F(parent_id), F(last_pin_timestamp), F(rtc_region), F(video_quality_mode),
               F(message_count), F(member_count), F(thread_metadata), F(member),
               F(default_auto_archive_duration), F(permissions), F(flags), F(total_message_sent),
               F(available_tags), F(applied_tags), F(default_reaction_emoji),
               F(default_thread_rate_limit_per_user), F(default_sort_order),
               F(default_forum_layout), F(newly_created))
DISCORD_RECORD(VoiceState, F(guild_id), F(channel_id), F(user_id), F(member), F(session_id), F(deaf),
               F(mute), F(self_deaf), F(self_mute), F(self_stream), F(self_video), F(suppress),
               F(request_to_speak_timestamp))
DISCORD_RECORD(ActivityTimestamps, F(start), F(end))
DISCORD_RECORD(ActivityEmoji, F(id), F(name), F(animated))
DISCORD_RECORD(Activity, F(name), F(type), F(url), F(created_at), F(timestamps), F(application_id),
               F(details), F(state), F(emoji), F(instance), F(flags))
DISCORD_RECORD(ClientStatus, F(desktop), F(mobile), F(web))
DISCORD_RECORD(Presence, F(user), F(guild_id), F(status), F(activities), F(client_status))
DISCORD_RECORD(StageInstance, F(id), F(guild_id), F(channel_id), F(topic), F(privacy_level),
               F(discoverable_disabled), F(guild_scheduled_event_id))
DISCORD_RECORD(ScheduledEventMetadata, F(location))
DISCORD_RECORD(ScheduledEvent, F(id), F(guild_id), F(channel_id), F(creator_id), F(name),
               F(description), F(scheduled_start_time), F(scheduled_end_time), F(privacy_level),
               F(status), F(entity_type), F(entity_id), F(entity_metadata), F(creator),
               F(user_count), F(image))
DISCORD_RECORD(Guild, F(id), F(name), F(icon), F(icon_hash), F(splash), F(discovery_splash), F(owner),
               F(owner_id), F(permissions), F(region), F(afk_channel_id), F(afk_timeout),
               F(widget_enabled), F(widget_channel_id), F(verification_level),
               F(default_message_notifications), F(explicit_content_filter), F(roles), F(emojis),
               F(features), F(mfa_level), F(application_id), F(system_channel_id),
               F(system_channel_flags), F(rules_channel_id), F(max_presences), F(max_members),
               F(vanity_url_code), F(description), F(banner), F(premium_tier),
               F(premium_subscription_count), F(preferred_locale), F(public_updates_channel_id),
               F(max_video_channel_users), F(max_stage_video_channel_users),
               F(approximate_member_count), F(approximate_presence_count), F(nsfw_level),
               F(stickers), F(premium_progress_bar_enabled), F(safety_alerts_channel_id),
               F(joined_at), F(large), F(unavailable), F(member_count), F(voice_states), F(members),
               F(channels), F(threads), F(presences), F(stage_instances), F(guild_scheduled_events))
DISCORD_RECORD(UnavailableGuild, F(id), F(unavailable))

// The message and its parts.
DISCORD_RECORD(Attachment, F(id), F(url), F(proxy_url), F(filename), F(content_type), F(width),
               F(height), F(size), F(ephemeral))
DISCORD_RECORD(EmbedFooter, F(text), F(icon_url), F(proxy_icon_url))
DISCORD_RECORD(EmbedMedia, F(url), F(proxy_url), F(width), F(height))
DISCORD_RECORD(EmbedProvider, F(name), F(url))
DISCORD_RECORD(EmbedAuthor, F(name), F(url), F(icon_url), F(proxy_icon_url))
DISCORD_RECORD(EmbedField, F(name), F(value), json::Field<&T::inline_>("inline"))
DISCORD_RECORD(Embed, F(title), F(type), F(description), F(url), F(timestamp), F(color), F(footer),
               F(image), F(thumbnail), F(video), F(provider), F(author), F(fields))
DISCORD_RECORD(Reaction, F(count), F(me), F(emoji))
DISCORD_RECORD(SelectOption, F(label), F(value), F(description), F(emoji),
               json::Field<&T::default_>("default"))
DISCORD_RECORD(SelectDefaultValue, F(id), F(type))
DISCORD_RECORD(Component, F(type), F(custom_id), F(style), F(label), F(emoji), F(sku_id), F(url),
               F(disabled), F(options), F(channel_types), F(placeholder), F(default_values),
               F(min_values), F(max_values), F(min_length), F(max_length), F(required), F(value),
               F(components))
DISCORD_RECORD(MessageReference, F(message_id), F(channel_id), F(guild_id), F(fail_if_not_exists))
DISCORD_RECORD(MessageInteraction, F(id), F(name), F(type), F(user), F(member))
DISCORD_RECORD(MessageApplication, F(id), F(cover_image), F(description), F(icon), F(name))
DISCORD_RECORD(MessageActivity, F(type), F(party_id))
DISCORD_RECORD(StickerItem, F(id), F(name), F(format_type))
DISCORD_RECORD(MessageEvent, F(id), F(channel_id), F(guild_id), F(content), F(timestamp),
               F(edited_timestamp), F(mention_roles), F(tts), F(mention_everyone), F(author),
               F(attachments), F(components), F(embeds), F(mentions), F(reactions), F(pinned),
               F(type), F(webhook_id), F(member), F(mention_channels), F(activity), F(application),
               F(message_reference), F(referenced_message), F(interaction), F(flags), F(thread),
               F(sticker_items))

// The event records.
DISCORD_RECORD(ReadyApplication, F(id), F(flags))
DISCORD_RECORD(ReadyEvent, F(v), F(user), F(guilds), F(session_id), F(resume_gateway_url), F(shard),
               F(application), F(private_channels))
DISCORD_RECORD(ApplicationCommandPermission, F(id), F(type), F(permission))
DISCORD_RECORD(ApplicationCommandPermissionsUpdate, F(id), F(application_id), F(guild_id),
               F(permissions))
DISCORD_RECORD(AutoModerationActionMetadata, F(channel_id), F(duration_seconds), F(custom_message))
DISCORD_RECORD(AutoModerationAction, F(type), F(metadata))
DISCORD_RECORD(AutoModerationTriggerMetadata, F(keyword_filter), F(regex_patterns), F(presets),
               F(allow_list), F(mention_total_limit), F(mention_raid_protection_enabled))
DISCORD_RECORD(AutoModerationRule, F(id), F(guild_id), F(name), F(creator_id), F(event_type),
               F(trigger_type), F(trigger_metadata), F(actions), F(enabled), F(exempt_roles),
               F(exempt_channels))
DISCORD_RECORD(AutoModerationActionExecution, F(guild_id), F(action), F(rule_id), F(rule_trigger_type),
               F(user_id), F(channel_id), F(message_id), F(alert_system_message_id), F(content),
               F(matched_keyword), F(matched_content))
DISCORD_RECORD(ChannelPinsUpdate, F(guild_id), F(channel_id), F(last_pin_timestamp))
DISCORD_RECORD(AuditLogChange, F(key), F(new_value), F(old_value))
DISCORD_RECORD(GuildAuditLogEntryCreate, F(id), F(guild_id), F(target_id), F(user_id), F(action_type),
               F(reason), F(changes))
DISCORD_RECORD(GuildBan, F(guild_id), F(user))
DISCORD_RECORD(GuildEmojisUpdate, F(guild_id), F(emojis))
DISCORD_RECORD(GuildIntegrationsUpdate, F(guild_id))
DISCORD_RECORD(GuildMembersChunk, F(guild_id), F(members), F(chunk_index), F(chunk_count),
               F(presences), F(nonce))
DISCORD_RECORD(GuildMemberRemove, F(guild_id), F(user))
DISCORD_RECORD(GuildRoleEvent, F(guild_id), F(role))
DISCORD_RECORD(GuildRoleDelete, F(guild_id), F(role_id))
DISCORD_RECORD(GuildScheduledEventUser, F(guild_scheduled_event_id), F(user_id), F(guild_id))
DISCORD_RECORD(InteractionDataOption, F(name), F(type), F(value), F(options), F(focused))
DISCORD_RECORD(InteractionData, F(id), F(name), F(type), F(guild_id), F(target_id), F(options),
               F(custom_id), F(component_type), F(values), F(components))
DISCORD_RECORD(Interaction, F(id), F(application_id), F(type), F(data), F(guild_id), F(channel),
               F(channel_id), F(member), F(user), F(token), F(version), F(message),
               F(app_permissions), F(locale), F(guild_locale))
DISCORD_RECORD(InviteCreate, F(channel_id), F(code), F(created_at), F(guild_id), F(inviter),
               F(max_age), F(max_uses), F(target_type), F(target_user), F(temporary), F(uses))
DISCORD_RECORD(InviteDelete, F(channel_id), F(guild_id), F(code))
DISCORD_RECORD(MessageDelete, F(id), F(channel_id), F(guild_id))
DISCORD_RECORD(MessageDeleteBulk, F(ids), F(channel_id), F(guild_id))
DISCORD_RECORD(MessageReactionEvent, F(user_id), F(channel_id), F(message_id), F(guild_id), F(member),
               F(emoji), F(message_author_id), F(burst), F(type))
DISCORD_RECORD(MessageReactionRemoveAll, F(channel_id), F(message_id), F(guild_id))
DISCORD_RECORD(ThreadListSync, F(guild_id), F(channel_ids), F(threads), F(members))
DISCORD_RECORD(ThreadMembersUpdate, F(id), F(guild_id), F(member_count), F(added_members),
               F(removed_member_ids))
DISCORD_RECORD(TypingStart, F(channel_id), F(guild_id), F(user_id), F(timestamp), F(member))
DISCORD_RECORD(VoiceServerUpdate, F(token), F(guild_id), F(endpoint))
DISCORD_RECORD(WebhooksUpdate, F(guild_id), F(channel_id))

#undef F
#undef DISCORD_RECORD

template <>
struct json::TypeName<discord::ResumedEvent> {
  // The same text is passed to Mismatch in this type's DecodeJson below, so a rename has to change
  // both places.
  static std::string Get() { return "discord.ResumedEvent"; }
};
// Records with a table state their name through kName and kPackage. This type has no table, so its
// name is spelled out in full, package first.
template <>
struct json::TypeName<discord::PresencesReplace> {
  static std::string Get() { return "discord.PresencesReplace"; }
};

namespace discord {

// A component is decoded with every member any kind may have, then its
// "type" is checked, wherever in the object it stood.
void DecodeJson(json::Decoder& d, Component& out) {
  using R = json::Record<Component>;
  json::internal::DecodeRecord(d, &out, R::kName, R::kPackage, R::kMembers, std::size(R::kMembers),
                               json::internal::kMemberIndex<Component>.order.data(),
                               json::internal::kMemberIndex<Component>.start.data());
  if (out.type < 1 || out.type > 8) d.Fail("unknown component type: " + std::to_string(out.type));
}

// The record has no members, so the parameter is unnamed and nothing is stored. An object or null
// is skipped whole, whatever keys it holds, which still moves the decoder past the value; a list,
// text, number or boolean is reported as a mismatch.
void DecodeJson(json::Decoder& d, ResumedEvent&) {
  json::Decoder::Kind k = d.Peek();
  if (k == json::Decoder::Kind::kObject || k == json::Decoder::Kind::kNull) return d.SkipValue();
  d.Mismatch(json::Decoder::KindName(k), "discord.ResumedEvent");
}

// The payload is the list itself, with no object around it, so it is decoded straight into the
// record's only member.
void DecodeJson(json::Decoder& d, PresencesReplace& out) { json::Decode(d, out.presences); }

// Decodes a message outside the dispatch table under the same rule as MESSAGE_CREATE and
// MESSAGE_UPDATE: a failure leaves an empty message, never a half-filled one. The reset also
// discards whatever the caller had in out before the call. Empty text is passed on as it is here,
// whereas Decode turns it into null.
base::Status UnmarshalMessage(std::string_view json_text, MessageEvent& out) {
  base::Status err = json::Unmarshal(json_text, out);
  if (!err.ok()) out = MessageEvent();
  return err;
}

namespace {

// What a handler gets when decoding fails: the members read before the fault, or a fresh record
// with none of them. The choice is a template argument, so each table entry fixes it at compile
// time.
enum class OnFailure { kKeepFilled, kEmpty };

// Each combination of record type, failure rule and checking is a separate function, yet all share
// one signature, which lets a single table of plain function pointers cover every kind. The record
// is filled while this function is its sole owner and becomes read-only once it is inside the
// Event.
template <class T, OnFailure kFailure, bool kChecked>
DecodedEvent Decode(std::string_view name, std::string_view data) {
  auto record = std::make_shared<T>();
  // An envelope without "d" gives an empty view, which is not a JSON value, so null is decoded in
  // its place. The literal lives as long as the program, so the view stays valid.
  if (data.empty()) data = "null";
  // kChecked is true only for data the scanner has already accepted. DecodeValid skips that check,
  // so unchecked text has to go through Unmarshal.
  base::Status err = kChecked ? json::DecodeValid(data, *record) : json::Unmarshal(data, *record);
  // The partly filled record is replaced while err is kept. For a MESSAGE_CREATE holding a
  // component of type 9, HandleDispatch thus still logs the error, and then delivers an empty
  // MessageEvent under the usual name.
  if (!err.ok() && kFailure == OnFailure::kEmpty) record = std::make_shared<T>();
  // T is given explicitly because it cannot be deduced: Make takes a pointer to const T and record
  // points to a plain T. It is also the type that Event::As compares with, so a handler must ask
  // for exactly this record type or it gets null.
  return DecodedEvent{Event::Make<T>(std::string(name), std::move(record)), std::move(err)};
}

// An entry of the table: the name and both ways of decoding its record.
template <class T, OnFailure kFailure = OnFailure::kKeepFilled>
constexpr EventKind Kind(std::string_view name) {
  // The order follows the fields of EventKind: decode with the full check first, decode_checked
  // second. Both pointers have the same type, so swapping them would still compile.
  return EventKind{name, &Decode<T, kFailure, false>, &Decode<T, kFailure, true>};
}

// Shorthand for the two MessageEvent entries; the others use the default and keep what was filled.
constexpr auto kMessage = OnFailure::kEmpty;

// Sorted by name for the binary search in FindEventKind.
constexpr std::array kEventKinds = {
    Kind<ApplicationCommandPermissionsUpdate>("APPLICATION_COMMAND_PERMISSIONS_UPDATE"),
    Kind<AutoModerationActionExecution>("AUTO_MODERATION_ACTION_EXECUTION"),
    Kind<AutoModerationRule>("AUTO_MODERATION_RULE_CREATE"),
    Kind<AutoModerationRule>("AUTO_MODERATION_RULE_DELETE"),
    Kind<AutoModerationRule>("AUTO_MODERATION_RULE_UPDATE"),
    Kind<Channel>("CHANNEL_CREATE"),
    Kind<Channel>("CHANNEL_DELETE"),
    Kind<ChannelPinsUpdate>("CHANNEL_PINS_UPDATE"),
    Kind<Channel>("CHANNEL_UPDATE"),
    Kind<GuildAuditLogEntryCreate>("GUILD_AUDIT_LOG_ENTRY_CREATE"),
    Kind<GuildBan>("GUILD_BAN_ADD"),
    Kind<GuildBan>("GUILD_BAN_REMOVE"),
    Kind<Guild>("GUILD_CREATE"),
    Kind<UnavailableGuild>("GUILD_DELETE"),
    Kind<GuildEmojisUpdate>("GUILD_EMOJIS_UPDATE"),
    Kind<GuildIntegrationsUpdate>("GUILD_INTEGRATIONS_UPDATE"),
    Kind<GuildMembersChunk>("GUILD_MEMBERS_CHUNK"),
    Kind<Member>("GUILD_MEMBER_ADD"),
    Kind<GuildMemberRemove>("GUILD_MEMBER_REMOVE"),
    Kind<Member>("GUILD_MEMBER_UPDATE"),
    Kind<GuildRoleEvent>("GUILD_ROLE_CREATE"),
    Kind<GuildRoleDelete>("GUILD_ROLE_DELETE"),
    Kind<GuildRoleEvent>("GUILD_ROLE_UPDATE"),
    Kind<ScheduledEvent>("GUILD_SCHEDULED_EVENT_CREATE"),
    Kind<ScheduledEvent>("GUILD_SCHEDULED_EVENT_DELETE"),
    Kind<ScheduledEvent>("GUILD_SCHEDULED_EVENT_UPDATE"),
    Kind<GuildScheduledEventUser>("GUILD_SCHEDULED_EVENT_USER_ADD"),
    Kind<GuildScheduledEventUser>("GUILD_SCHEDULED_EVENT_USER_REMOVE"),
    Kind<Guild>("GUILD_UPDATE"),
    Kind<Interaction>("INTERACTION_CREATE"),
    Kind<InviteCreate>("INVITE_CREATE"),
    Kind<InviteDelete>("INVITE_DELETE"),
    Kind<MessageEvent, kMessage>("MESSAGE_CREATE"),
    Kind<MessageDelete>("MESSAGE_DELETE"),
    Kind<MessageDeleteBulk>("MESSAGE_DELETE_BULK"),
    Kind<MessageReactionEvent>("MESSAGE_REACTION_ADD"),
    Kind<MessageReactionEvent>("MESSAGE_REACTION_REMOVE"),
    Kind<MessageReactionRemoveAll>("MESSAGE_REACTION_REMOVE_ALL"),
    Kind<MessageEvent, kMessage>("MESSAGE_UPDATE"),
    Kind<PresencesReplace>("PRESENCES_REPLACE"),
    Kind<Presence>("PRESENCE_UPDATE"),
    Kind<ReadyEvent>("READY"),
    Kind<ResumedEvent>("RESUMED"),
    Kind<StageInstance>("STAGE_INSTANCE_EVENT_CREATE"),
    Kind<StageInstance>("STAGE_INSTANCE_EVENT_DELETE"),
    Kind<StageInstance>("STAGE_INSTANCE_EVENT_UPDATE"),
    Kind<Channel>("THREAD_CREATE"),
    Kind<Channel>("THREAD_DELETE"),
    Kind<ThreadListSync>("THREAD_LIST_SYNC"),
    Kind<ThreadMembersUpdate>("THREAD_MEMBERS_UPDATE"),
    Kind<ThreadMember>("THREAD_MEMBER_UPDATE"),
    Kind<Channel>("THREAD_UPDATE"),
    Kind<TypingStart>("TYPING_START"),
    Kind<User>("USER_UPDATE"),
    Kind<VoiceServerUpdate>("VOICE_SERVER_UPDATE"),
    Kind<VoiceState>("VOICE_STATE_UPDATE"),
    Kind<WebhooksUpdate>("WEBHOOKS_UPDATE"),
};

// The array takes its size from its entries, so adding or removing a kind stops the build until
// this number is changed, along with the count stated in dispatch.h.
static_assert(kEventKinds.size() == 57);
// The order is by byte value, which is not always what the eye expects: GUILD_MEMBERS_CHUNK comes
// before GUILD_MEMBER_ADD because "S" (83) is less than "_" (95). A misplaced entry stops the
// build here instead of making lookups miss. Equal neighbours count as sorted, so uniqueness of
// the names is not covered by this check.
static_assert(std::is_sorted(kEventKinds.begin(), kEventKinds.end(),
                             [](const EventKind& a, const EventKind& b) { return a.name < b.name; }));

}  // namespace

// The span views the constant table itself, so nothing is copied and it stays valid for the whole
// run of the program.
std::span<const EventKind> EventKinds() { return kEventKinds; }

// A binary search, at most six comparisons for 57 names. Names are matched exactly and by case, so
// "ready" does not find READY. The pointer returned leads into the constant table; callers may
// keep it and must not free it.
const EventKind* FindEventKind(std::string_view name) {
  auto it = std::lower_bound(kEventKinds.begin(), kEventKinds.end(), name,
                             [](const EventKind& k, std::string_view n) { return k.name < n; });
  // lower_bound gives the first name not less than the one sought, which need not be equal:
  // "TYPING_STOP" lands on USER_UPDATE and yields null. A name after WEBHOOKS_UPDATE lands on the
  // end, which has no entry to read, so that test must come first.
  if (it == kEventKinds.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace discord
