// Decoding cost of the two events that matter: a ~1.5 KB MESSAGE_CREATE into
// MessageEvent and a ~1 MB GUILD_CREATE (1,000 members, 200 channels, 100
// roles, with a presence per member) into Guild, each beside json::Validate of the same bytes, the bare
// scan that every decode also pays and so the lower bound.
#include <benchmark/benchmark.h>

#include <string>

#include "discord/dispatch.h"
#include "discord/message.h"
#include "json/scanner.h"

namespace {

const std::string& MessageCreate() {
  static const std::string text = R"({"type":0,"tts":false,"timestamp":"2023-04-05T06:07:08.123456+00:00","referenced_message":null,"pinned":false,"nonce":"1093141232353951744","mentions":[{"username":"alice","public_flags":64,"id":"200000000000000001","global_name":"Alice","discriminator":"0","avatar_decoration_data":null,"avatar":"c6a249645d46209f337279cd2ca998c7"}],"mention_roles":["500000000000000002"],"mention_everyone":false,"member":{"roles":["500000000000000002","500000000000000003"],"premium_since":null,"pending":false,"nick":"bobby","mute":false,"joined_at":"2021-05-01T10:00:00.000000+00:00","flags":0,"deaf":false,"communication_disabled_until":null,"avatar":null},"id":"1100000000000000001","flags":0,"embeds":[{"type":"rich","title":"Build finished","description":"All 214 tests passed on main in 3m26s.","url":"https://ci.example.org/builds/4711","color":3066993,"timestamp":"2023-04-05T06:07:00+00:00","footer":{"text":"ci.example.org","icon_url":"https://ci.example.org/icon.png"},"fields":[{"name":"Branch","value":"main","inline":true},{"name":"Commit","value":"d47638e","inline":true}]}],"edited_timestamp":null,"content":"Hey <@200000000000000001>, the build is green again \u2705 please look at the attached log when you can.","components":[],"channel_id":"400000000000000001","author":{"username":"bob","public_flags":0,"id":"200000000000000002","global_name":"Bob","discriminator":"0","avatar_decoration_data":null,"avatar":"a_8f3e2b1c9d7a6e5f4c3b2a1d0e9f8c7b"},"attachments":[{"width":1280,"url":"https://cdn.discordapp.com/attachments/400000000000000001/1100000000000000005/build.log","size":48213,"proxy_url":"https://media.discordapp.net/attachments/400000000000000001/1100000000000000005/build.log","id":"1100000000000000005","filename":"build.log","content_type":"text/plain; charset=utf-8","height":720}],"guild_id":"300000000000000001"})";
  return text;
}

// Joins fixed JSON pieces with numbered ones. Cross references are kept on purpose: channel
// overwrites and member roles name ids from the role list, and presences name the users of the
// member list. A change to one id scheme has to be carried through to the others.
std::string GuildCreate() {
  std::string s = R"({"id":"300000000000000001","name":"Big Server","icon":"a_1269e74af4df7417b13759eae50c83dc","owner_id":"200000000000000001","afk_timeout":300,"verification_level":1,"default_message_notifications":1,"explicit_content_filter":2,"features":["COMMUNITY","NEWS"],"mfa_level":0,"system_channel_id":"400000000000000001","premium_tier":3,"preferred_locale":"en-US","nsfw_level":0,"large":true,"unavailable":false,"member_count":1000,"joined_at":"2023-06-01T12:00:00.123000+00:00","roles":[)";
  for (int i = 0; i < 100; ++i) {
    // The comma goes before each element but the first, so the array has no trailing comma, which
    // would make the JSON invalid.
    if (i) s += ',';
    // Counting from 10000 keeps the number at five digits, so each id has 18 digits: i = 1 gives
    // 500000000000010001, the first role that the members below carry.
    s += R"({"id":"5000000000000)" + std::to_string(10000 + i) + R"(","name":"Role number )" + std::to_string(i) +
         R"(","color":3447003,"hoist":false,"icon":null,"unicode_emoji":null,"position":)" + std::to_string(i) +
         R"(,"permissions":"1071698660929","managed":false,"mentionable":false,"flags":0,"tags":{}})";
  }
  s += R"(],"channels":[)";
  for (int i = 0; i < 200; ++i) {
    if (i) s += ',';
    // The second permission overwrite names role 1 of the list above, and the first one has the
    // guild's own id.
    s += R"({"id":"4000000000000)" + std::to_string(10000 + i) + R"(","type":0,"name":"channel-)" + std::to_string(i) +
         R"(","position":)" + std::to_string(i) +
         R"(,"parent_id":"400000000000000010","topic":"Talk about topic number )" + std::to_string(i) +
         R"( here, and be kind to each other","permission_overwrites":[{"id":"300000000000000001","type":0,"allow":"0","deny":"2048"},{"id":"500000000000010001","type":0,"allow":"1024","deny":"0"}],"nsfw":false,"last_message_id":"1100000000000000001","rate_limit_per_user":0,"flags":0})";
  }
  s += R"(],"members":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i) s += ',';
    // Each member carries the ten roles with i = 1 to 10, all present in the role list. With i up
    // to 999 the id suffix runs from 10000 to 10999 and keeps its width.
    s += R"({"user":{"id":"2000000000000)" + std::to_string(10000 + i) + R"(","username":"member)" + std::to_string(i) +
         R"(","global_name":"Member )" + std::to_string(i) +
         R"(","avatar":"c6a249645d46209f337279cd2ca998c7","discriminator":"0","public_flags":0,"avatar_decoration_data":null},"roles":["500000000000010001","500000000000010002","500000000000010003","500000000000010004","500000000000010005","500000000000010006","500000000000010007","500000000000010008","500000000000010009","500000000000010010"],"joined_at":"2021-05-01T10:00:00.000000+00:00","premium_since":null,"deaf":false,"mute":false,"pending":false,"flags":0,"nick":null,"avatar":null,"communication_disabled_until":null})";
  }
  s += R"(],"presences":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i) s += ',';
    // The same prefix and suffix as in the member loop: i = 7 gives 200000000000010007 in both
    // arrays, so each presence belongs to a listed member.
    s += R"({"user":{"id":"2000000000000)" + std::to_string(10000 + i) +
         R"("},"status":"online","client_status":{"desktop":"online","mobile":"idle"},"activities":[{"name":"Some Game","type":0,"created_at":1685620800000,"timestamps":{"start":1685620000000},"application_id":"356869127241072640","details":"In a match","state":"Playing solo","emoji":null}]})";
  }
  // Closes the presences array and then the object opened by the first literal.
  s += R"(],"voice_states":[],"threads":[],"stage_instances":[],"guild_scheduled_events":[],"emojis":[],"stickers":[]})";
  return s;
}

// The benchmarks call this before their timed loop, so building the large string is not measured;
// later calls return the same string.
const std::string& BigGuild() {
  static const std::string text = GuildCreate();
  return text;
}

// Call it after the timed loop, when the iteration count is final.
void Report(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  // kIsRate divides the count by the elapsed time and kInvert takes the reciprocal, which leaves
  // seconds per event: 1,000 iterations in 2 ms are 500,000 per second, inverted 0.000002 s.
  state.counters["ns/event"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_MessageCreate_Validate(benchmark::State& state) {
  const std::string& text = MessageCreate();
  // DoNotOptimize uses the result, so the compiler cannot drop the call as having no effect.
  for (auto _ : state) benchmark::DoNotOptimize(json::Validate(text));
  Report(state, text);
}

// The check of the whole text, then the decoding into a MessageEvent.
void BM_MessageCreate_Unmarshal(benchmark::State& state) {
  const std::string& text = MessageCreate();
  for (auto _ : state) {
    // A new object in each iteration keeps contents and string capacity from carrying over from
    // the last one; its construction and destruction are therefore part of the time.
    discord::MessageEvent m;
    benchmark::DoNotOptimize(discord::UnmarshalMessage(text, m));
    benchmark::DoNotOptimize(m);
  }
  Report(state, text);
}

// What a dispatch pays: the same, plus the shared record for delivery.
void BM_MessageCreate_DispatchDecode(benchmark::State& state) {
  const std::string& text = MessageCreate();
  // The lookup by name stands outside the loop, so only the decode call is timed.
  const discord::EventKind* kind = discord::FindEventKind("MESSAGE_CREATE");
  for (auto _ : state) {
    discord::DecodedEvent e = kind->decode(kind->name, text);
    // A decode that stops early on an error would look fast, so an error marks the run as failed
    // and no figure is reported for it.
    if (!e.error.ok()) state.SkipWithError(e.error.text().c_str());
    benchmark::DoNotOptimize(e);
  }
  Report(state, text);
}

void BM_GuildCreate_Validate(benchmark::State& state) {
  const std::string& text = BigGuild();
  for (auto _ : state) benchmark::DoNotOptimize(json::Validate(text));
  Report(state, text);
}

void BM_GuildCreate_DispatchDecode(benchmark::State& state) {
  const std::string& text = BigGuild();
  const discord::EventKind* kind = discord::FindEventKind("GUILD_CREATE");
  for (auto _ : state) {
    // The decoded guild is destroyed at the end of each iteration, so freeing its members,
    // channels and roles counts towards the time as well.
    discord::DecodedEvent e = kind->decode(kind->name, text);
    if (!e.error.ok()) state.SkipWithError(e.error.text().c_str());
    benchmark::DoNotOptimize(e);
  }
  Report(state, text);
}

BENCHMARK(BM_MessageCreate_Validate);
BENCHMARK(BM_MessageCreate_Unmarshal);
BENCHMARK(BM_MessageCreate_DispatchDecode);
// The guild text is several hundred times larger than the message, hence milliseconds here and the
// default nanoseconds above.
BENCHMARK(BM_GuildCreate_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuildCreate_DispatchDecode)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
