/*
 * Decodes a gateway message in two steps, first finding where its leading JSON value ends and then
 * decoding just that part, and prints envelopes for the log.
 */
#include "discord/gateway_envelope.h"

#include "json/encode.h"
#include "json/scanner.h"

namespace discord {

std::string GatewayEnvelope::DebugString() const {
  constexpr size_t kMaxData = 1024;
  std::string out = "discord.GatewayEnvelope{Op:" + std::to_string(op) + ", S:" + std::to_string(s) + ", T:";
  json::AppendQuoted(out, t);
  out += ", D:";
  if (d.bytes.size() > kMaxData) {
    // A "d" of 1500 bytes prints its first 1024, then "...(1500 bytes)".
    out.append(d.bytes, 0, kMaxData);
    out += "...(" + std::to_string(d.bytes.size()) + " bytes)";
  } else {
    out += d.bytes;
  }
  out += "}";
  return out;
}

base::Result<GatewayEnvelope> DecodeGatewayEnvelope(std::string_view bytes) {
  base::Result<size_t> len = json::FirstValueLength(bytes);
  if (!len.ok()) return len.error();
  GatewayEnvelope env;
  if (base::Status err = json::DecodeValid(bytes.substr(0, *len), env); !err.ok()) return err.error();
  return env;
}

}  // namespace discord
