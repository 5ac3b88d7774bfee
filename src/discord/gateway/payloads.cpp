/*
 * Builds the identify, resume and heartbeat messages as single-line JSON text. The first two are
 * assembled with json::Writer and the heartbeat by plain concatenation. Nothing is kept between
 * calls: the token text, session id and sequence number come in as arguments, and the line feed is
 * added once the writer has given up its text.
 */
#include "discord/gateway/payloads.h"

#include "json/encode.h"

namespace discord::gateway {

std::string IdentifyPayload(std::string_view auth_text, const IdentifySettings& s) {
  json::Writer w;
  w.BeginObject().Key("op").Int(2).Key("d").BeginObject();
  w.Key("token").String(auth_text);
  w.Key("properties").BeginObject()
      .Key("$os").String("windows")
      .Key("$browser").String(kBrowser)
      .Key("$device").String("")
      .Key("$referer").String("")
      .Key("$referring_domain").String("")
      .EndObject();
  w.Key("compress").Bool(s.compress);
  w.Key("large_threshold").Int(s.large_threshold);
  // With shard_id 1 and shard_count 4 this writes "shard":[1,4]; with a count of 1 the key is left
  // out altogether.
  if (s.shard_count > 1) w.Key("shard").BeginArray().Int(s.shard_id).Int(s.shard_count).EndArray();
  // The presence is always sent, with an empty activity.
  w.Key("presence").BeginObject().Key("since").Int(0);
  w.Key("game").BeginObject()
      .Key("name").String("")
      .Key("type").Int(0)
      .Key("created_at").String("0001-01-01T00:00:00Z")
      .Key("timestamps").BeginObject().EndObject()
      .Key("emoji").BeginObject()
      .Key("id").String("")
      .Key("name").String("")
      .Key("roles").Null()
      .Key("user").Null()
      .Key("require_colons").Bool(false)
      .Key("managed").Bool(false)
      .Key("animated").Bool(false)
      .Key("available").Bool(false)
      .EndObject()
      .Key("party").BeginObject().EndObject()
      .Key("assets").BeginObject().EndObject()
      .Key("secrets").BeginObject().EndObject()
      .EndObject();
  w.Key("status").String("").Key("afk").Bool(false).EndObject();
  w.Key("intents").Int(s.intents);
  // Closes "d", then the outer object; "presence" was already closed after "afk", so "intents"
  // sits beside it in "d".
  w.EndObject().EndObject();
  return w.Take() + "\n";
}

std::string ResumePayload(std::string_view auth_text, std::string_view session_id, int64_t seq) {
  json::Writer w;
  w.BeginObject().Key("op").Int(6).Key("d").BeginObject()
      .Key("token").String(auth_text)
      .Key("session_id").String(session_id)
      .Key("seq").Int(seq)
      .EndObject().EndObject();
  return w.Take() + "\n";
}

// An integer needs no JSON escaping, so 42 simply gives {"op":1,"d":42}. Before any dispatch the
// session passes 0.
std::string HeartbeatPayload(int64_t seq) {
  return "{\"op\":1,\"d\":" + std::to_string(seq) + "}\n";
}

}  // namespace discord::gateway
