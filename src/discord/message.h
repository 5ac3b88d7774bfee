// MessageEvent: Discord's message object, the record of MESSAGE_CREATE (and
// MESSAGE_UPDATE), and its nested records.
//
// Decoding rules: a value of the wrong JSON type anywhere in the message, a
// point in time that is not RFC 3339 text, a "permissions" value that is not
// a text of digits, or a component whose "type" is not 1 to 8 ("unknown
// component type: 9") fails the whole message. Null leaves a member empty;
// optional records are absent on null or when missing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "discord/records.h"
#include "timeutil/rfc3339.h"

namespace discord {

struct Attachment {
  std::string id;
  std::string url;
  std::string proxy_url;
  std::string filename;
  std::string content_type;
  int64_t width = 0;
  int64_t height = 0;
  int64_t size = 0;
  bool ephemeral = false;
};

struct EmbedFooter {
  std::string text;
  std::string icon_url;
  std::string proxy_icon_url;
};

// The image, thumbnail and video of an embed.
struct EmbedMedia {
  std::string url;
  std::string proxy_url;
  int64_t width = 0;
  int64_t height = 0;
};

struct EmbedProvider {
  std::string name;
  std::string url;
};

struct EmbedAuthor {
  std::string name;
  std::string url;
  std::string icon_url;
  std::string proxy_icon_url;
};

struct EmbedField {
  std::string name;
  std::string value;
  bool inline_ = false;  // "inline"
};

struct Embed {
  std::string title;
  std::string type;
  std::string description;
  std::string url;
  std::string timestamp;  // ISO 8601 text, kept as sent
  int64_t color = 0;
  std::optional<EmbedFooter> footer;
  std::optional<EmbedMedia> image;
  std::optional<EmbedMedia> thumbnail;
  std::optional<EmbedMedia> video;
  std::optional<EmbedProvider> provider;
  std::optional<EmbedAuthor> author;
  std::vector<EmbedField> fields;
};

struct Reaction {
  int64_t count = 0;
  bool me = false;
  Emoji emoji;
};

enum class ComponentType : int64_t {
  kActionRow = 1,
  kButton = 2,
  kStringSelect = 3,
  kTextInput = 4,
  kUserSelect = 5,
  kRoleSelect = 6,
  kMentionableSelect = 7,
  kChannelSelect = 8,
};

struct SelectOption {
  std::string label;
  std::string value;
  std::string description;
  std::optional<Emoji> emoji;
  bool default_ = false;  // "default"
};

struct SelectDefaultValue {
  std::string id;
  std::string type;  // "user", "role" or "channel"
};

// One interactive component. Which members apply depends on "type": an
// action row (1) holds "components"; a button (2) has a style, label, emoji,
// custom_id or url; the select menus (3, 5 to 8) have options, placeholder
// and value counts; a text input (4) has a style, label, lengths and value.
struct Component {
  int64_t type = 0;
  std::string custom_id;
  int64_t style = 0;
  std::string label;
  std::optional<Emoji> emoji;
  std::string sku_id;
  std::string url;
  bool disabled = false;
  std::vector<SelectOption> options;
  std::vector<int64_t> channel_types;
  std::string placeholder;
  std::vector<SelectDefaultValue> default_values;
  int64_t min_values = 0;
  int64_t max_values = 0;
  int64_t min_length = 0;
  int64_t max_length = 0;
  bool required = false;
  std::string value;
  std::vector<Component> components;

  ComponentType kind() const { return static_cast<ComponentType>(type); }
};

struct MessageReference {
  std::string message_id;
  std::string channel_id;
  std::string guild_id;
  std::optional<bool> fail_if_not_exists;
};

struct MessageInteraction {
  std::string id;
  std::string name;
  int64_t type = 0;
  User user;
  std::optional<Member> member;
};

struct MessageApplication {
  std::string id;
  std::string cover_image;
  std::string description;
  std::string icon;
  std::string name;
};

struct MessageActivity {
  int64_t type = 0;
  std::string party_id;
};

struct StickerItem {
  std::string id;
  std::string name;
  int64_t format_type = 0;
};

struct MessageEvent {
  std::string id;
  std::string channel_id;
  std::string guild_id;
  std::string content;
  timeutil::Time timestamp;
  std::optional<timeutil::Time> edited_timestamp;
  std::vector<std::string> mention_roles;
  bool tts = false;
  bool mention_everyone = false;
  std::optional<User> author;  // absent when null or missing
  std::vector<Attachment> attachments;
  std::vector<Component> components;
  std::vector<Embed> embeds;
  std::vector<User> mentions;
  std::vector<Reaction> reactions;
  bool pinned = false;
  int64_t type = 0;
  std::string webhook_id;
  std::optional<Member> member;
  std::vector<Channel> mention_channels;
  std::optional<MessageActivity> activity;
  std::optional<MessageApplication> application;
  std::optional<MessageReference> message_reference;
  std::unique_ptr<MessageEvent> referenced_message;  // decoded by these same rules
  std::optional<MessageInteraction> interaction;
  int64_t flags = 0;
  std::optional<Channel> thread;
  std::vector<StickerItem> sticker_items;
};

// Decodes a whole JSON text (checked first) as a message. On failure out is
// reset to an empty MessageEvent, as a handler must then see it, and the
// error is returned.
base::Status UnmarshalMessage(std::string_view json, MessageEvent& out);

}  // namespace discord
