// Hands arbitrary bytes to HandleGatewayMessage as a text or a zlib binary
// message, on a client with synchronous delivery, no connection and no
// reconnection: nothing may crash, hang or grow without bound, whatever the
// op code (heartbeat requests and identify requests fail for want of a
// connection; op 7 closes nothing and does not dial).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "discord/client.h"
#include "discord/gateway/gateway.h"
#include "timeutil/clock.h"

namespace {

// Never waits, should anything wait.
class NoWaitClock : public timeutil::Clock {
 public:
  timeutil::MonoTime Now() const override { return std::chrono::steady_clock::now(); }
  timeutil::WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  bool Sleep(std::chrono::nanoseconds, const timeutil::StopSignal*) const override { return false; }
};

std::shared_ptr<discord::DiscordClient> MakeClient() {
  discord::gateway::SessionSettings settings;
  settings.reconnect_on_error = false;
  std::shared_ptr<discord::DiscordClient> c =
      discord::NewDiscordClient("Bot fuzz.token", settings, std::make_shared<NoWaitClock>());
  c->SyncDelivery = true;
  c->ClientLogLevel = -1;  // no log lines: the fuzzer's output stays readable
  // A handler for every event, so that every dispatch is decoded into its record.
  c->OnAnyEvent([](discord::DiscordClient&, const discord::Event&) {});
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static std::shared_ptr<discord::DiscordClient> client = MakeClient();
  const auto kind = (data[0] & 1) ? websocket::MessageKind::kBinary : websocket::MessageKind::kText;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  base::Result<discord::GatewayEnvelope> r = discord::HandleGatewayMessage(*client, kind, bytes);
  // A decoded envelope came from a JSON object, which is at least "{}".
  if (r.ok() && kind == websocket::MessageKind::kText && bytes.size() < 2) std::abort();
  return 0;
}
