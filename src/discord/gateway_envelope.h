// GatewayEnvelope: one message from Discord's gateway, decoded as far as the
// four members every message has. "d" is kept as raw JSON until "op" or "t"
// says what it holds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/decode.h"

namespace discord {

struct GatewayEnvelope {
  int64_t op = 0;       // "op"; 0 (dispatch) when absent or null
  int64_t s = 0;        // "s"; 0 when absent or null
  std::string t;        // "t"; empty when absent or null
  json::RawValue d;     // "d"; the value's bytes, empty when absent

  // The form printed by "%#v" in log lines, e.g.
  //   discord.GatewayEnvelope{Op:0, S:42, T:"MESSAGE_CREATE", D:{"id":"1"}}
  // with "d" cut after 1024 bytes.
  std::string DebugString() const;
};

// Decodes the first JSON value of bytes (what follows it is ignored) as an
// envelope. Errors: the scanner's syntax and end-of-input errors, and
// "json: cannot unmarshal ... of type discord.GatewayEnvelope" for a value
// that is not an object or has a member of the wrong type.
base::Result<GatewayEnvelope> DecodeGatewayEnvelope(std::string_view bytes);

}  // namespace discord

template <>
struct json::Record<discord::GatewayEnvelope> {
  static constexpr std::string_view kName = "GatewayEnvelope", kPackage = "discord";
  static constexpr json::Member kMembers[] = {
      json::Field<&discord::GatewayEnvelope::op>("op"),
      json::Field<&discord::GatewayEnvelope::s>("s"),
      json::Field<&discord::GatewayEnvelope::t>("t"),
      json::Field<&discord::GatewayEnvelope::d>("d"),
  };
};
