// Giving connections up: CloseGateway, the close of a thread's own
// connection (CloseIfCurrent), and stopping the gateway for good.
#include <algorithm>
#include <thread>

#include "discord/client.h"
#include "discord/gateway/gateway.h"
#include "discord/gateway/internal.h"
#include "discord/gateway/opcodes.h"

namespace discord {
namespace {

using gateway::Link;
using namespace std::chrono_literals;

// The close steps for a connection already retired (its stop signal set):
// the close frame, a pause for Discord to see it, and the network close.
// `pause` is either a plain wait, or (when stopping) ends as soon as the
// connection's threads have seen Discord's answer and ended.
template <class Pause>
void CloseRetired(DiscordClient& client, const Link& retired, int code, Pause pause) {
  client.ClientLog(kLogInformational, "setting the stop signal");
  client.ClientLog(kLogInformational, "sending close frame");
  if (base::Status err = retired.conn->WriteClose(code); !err.ok()) {
    client.ClientLog(kLogInformational, "error closing websocket, %s", err.error());
  }
  pause();
  client.ClientLog(kLogInformational, "closing gateway websocket");
  retired.conn->CloseNow();
}

void AfterClose(DiscordClient& client) {
  client.ClientLog(kLogInformational, "emit disconnect event");
  client.DeliverEvent(Disconnected{});
}

}  // namespace

base::Status CloseGateway(DiscordClient& client, int code) {
  gateway::GatewayState& g = client.Gateway;
  client.ClientLog(kLogInformational, "called");
  {
    std::lock_guard open(g.open_close_mu);
    if (std::optional<Link> retired = g.Retire(std::nullopt)) {
      // Give Discord a moment to see the close frame before the connection goes.
      CloseRetired(client, *retired, code, [&] { (void)g.clock->Sleep(1s); });
    }
  }
  AfterClose(client);
  return base::OkStatus();
}

namespace gateway {

bool CloseIfCurrent(DiscordClient& client, const Link& link, int code, const std::function<void()>& announce) {
  GatewayState& g = client.Gateway;
  {
    std::lock_guard open(g.open_close_mu);
    if (!g.IsCurrent(link)) return false;
    if (announce) announce();
    client.ClientLog(kLogInformational, "called");
    std::optional<Link> retired = g.Retire(link.generation);
    CloseRetired(client, *retired, code, [&] { (void)g.clock->Sleep(1s); });
  }
  AfterClose(client);
  return true;
}

}  // namespace gateway

bool StopGateway(DiscordClient& client, timeutil::MonoTime deadline) {
  gateway::GatewayState& g = client.Gateway;
  g.RequestShutdown();
  client.ClientLog(kLogInformational, "stopping the gateway");

  // An opening in progress holds the exclusion through its reads: cutting
  // its connection ends them at once, and the opening gives up. (A dial in
  // progress cannot be cut; it ends within its own limit.)
  // (Polled with try_lock: a timed lock is not understood by the thread
  // sanitizer of this toolchain.)
  std::unique_lock open(g.open_close_mu, std::defer_lock);
  while (!open.try_lock()) {
    if (Link opening = g.Current(); opening.generation != 0) opening.conn->CloseNow();
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  if (std::optional<Link> retired = g.Retire(std::nullopt)) {
    // Discord answers the close frame with its own and ends the connection;
    // the reader sees that and ends. Wait for that rather than a whole
    // second, so that a stop takes milliseconds when all is well.
    const auto pause_end = std::min(deadline, std::chrono::steady_clock::now() + 1s);
    CloseRetired(client, *retired, gateway::kCloseNormal, [&] { (void)g.threads.JoinAll(pause_end); });
    open.unlock();
    AfterClose(client);
  } else {
    open.unlock();
  }
  return g.threads.JoinAll(deadline);
}

}  // namespace discord
