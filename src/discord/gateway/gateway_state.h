// The gateway members of a DiscordClient that belong to the connection
// itself: the open connection and its stop signal, the exclusion between
// opening and closing, the identify settings, ReconnectOnError and the
// clock of the upkeep.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "discord/gateway/clock.h"
#include "discord/gateway/payloads.h"
#include "websocket/conn.h"

namespace discord::gateway {

struct GatewayState {
  IdentifySettings identify;
  // On: after losing a connection the client reconnects by itself.
  std::atomic<bool> ReconnectOnError{true};

  // Held for the whole of ConnectGateway and for steps 1 and 2 of
  // CloseGateway, so that the two never overlap.
  std::mutex open_close_mu;

  // Guards conn, stop, connecting_thread and reconnect_deferred; held only
  // for short reads and writes of them, never across I/O.
  std::mutex mu;
  std::shared_ptr<websocket::Conn> conn;     // none when not connected
  std::shared_ptr<StopSignal> stop;          // of the current connection
  std::thread::id connecting_thread;         // the thread inside ConnectGateway
  bool reconnect_deferred = false;           // op 7 read by ConnectGateway itself

  // Settings that tests change before the first opening.
  std::shared_ptr<const GatewayClock> clock = RealClock();
  websocket::DialSettings dial;
};

}  // namespace discord::gateway
