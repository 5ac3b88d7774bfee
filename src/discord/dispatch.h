// Dispatches (gateway op 0): the table of the event names the client knows,
// each with the decoding of its "d" into its record (events.h), and
// HandleDispatch, which decodes one dispatch and delivers it.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "discord/event.h"
#include "discord/event_sink.h"
#include "discord/gateway_envelope.h"

namespace discord {

// A record decoded from "d", ready for delivery. When error is set, the
// record holds what decoding filled before the fault (for MESSAGE_CREATE
// and MESSAGE_UPDATE: an empty MessageEvent).
struct DecodedEvent {
  Event event;
  base::Status error;
};

struct EventKind {
  std::string_view name;
  // Decodes data, the JSON text of "d" (checked in full first; empty counts
  // as null), into a fresh record of this kind.
  DecodedEvent (*decode)(std::string_view name, std::string_view data);
  // The same for data that the scanner has already accepted (the "d" of a
  // decoded envelope, or empty), so that it is not checked a second time.
  DecodedEvent (*decode_checked)(std::string_view name, std::string_view data);
};

// The 57 known event names, sorted by name.
std::span<const EventKind> EventKinds();
// The kind of an event name, or null when the name is not known.
const EventKind* FindEventKind(std::string_view name);

// Handles one dispatch (its envelope decoded from checked bytes): a known
// name has "d" decoded into its record (on failure the error line "error
// unmarshalling %s event, %s" is written and what was filled is delivered
// all the same) and delivered to sink under the name; an unknown name
// writes the warning "unknown event: Op: %d, Seq: %d, Type: %s, Data: %s"
// and delivers nothing under it. Either way the envelope is delivered last
// as the raw-envelope notification. Lines are written up to log_threshold
// (the client's ClientLogLevel). Runs on the calling thread and never waits
// for a handler (unless the sink delivers synchronously).
void HandleDispatch(EventSink& sink, int log_threshold, const GatewayEnvelope& envelope);

}  // namespace discord
