// EventSink: where the gateway hands what it decodes, so that the gateway
// needs no more of the client than its delivery (the client is the sink,
// client.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "discord/event.h"
#include "discord/gateway_envelope.h"

namespace discord {

class EventSink {
 public:
  // One event or notification. Runs the client's own handling and hands
  // the event to its handlers; never waits for a handler unless delivery
  // is synchronous.
  virtual void Deliver(const Event& event) = 0;
  // The envelope of a dispatch, after the dispatch itself (the raw-envelope
  // notification). The sink copies it only when someone listens.
  virtual void DeliverRawEnvelope(const GatewayEnvelope& envelope) = 0;

  // A notification of the client's own (notifications.h) under its name.
  template <class T>
  void Notify(std::string_view name, T record) {
    Deliver(Event::Make<T>(std::string(name), std::make_shared<const T>(std::move(record))));
  }

 protected:
  ~EventSink() = default;
};

}  // namespace discord
