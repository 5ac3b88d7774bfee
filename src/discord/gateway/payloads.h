// The payloads the client sends on the gateway. Each is compact JSON
// followed by one line feed, sent as one text message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/version.h"

namespace discord::gateway {

// What every identify carries beside the token; fixed when the client is made.
struct IdentifySettings {
  bool compress = true;          // Discord may send zlib-compressed messages
  int64_t large_threshold = 250;
  int64_t intents = 3243773;     // no privileged intents
  int shard_id = 0;
  int shard_count = 1;           // "shard" is written only for more than one
};

// The "$browser" property: the client layer's own name and version.
inline constexpr std::string_view kBrowser = "replybot-discord v" REPLYBOT_VERSION;

// {"op":2,"d":{"token":...,"properties":{...},"compress":true,"large_threshold":250,
//  "presence":{...},"intents":3243773}} and a line feed.
std::string IdentifyPayload(std::string_view auth_text, const IdentifySettings& settings);
// {"op":6,"d":{"token":...,"session_id":...,"seq":N}} and a line feed.
std::string ResumePayload(std::string_view auth_text, std::string_view session_id, int64_t seq);
// {"op":1,"d":N} and a line feed.
std::string HeartbeatPayload(int64_t seq);

}  // namespace discord::gateway
