/*
 * Looks up the record kind by event name, decodes the payload, logs a decoding failure through
 * ClientLog and delivers the event, then passes on the raw envelope for known and unknown names
 * alike.
 */
#include "discord/dispatch.h"

#include "discord/client_log.h"

namespace discord {

void HandleDispatch(EventSink& sink, int log_threshold, const GatewayEnvelope& envelope) {
  if (const EventKind* kind = FindEventKind(envelope.t)) {
    DecodedEvent decoded = kind->decode_checked(envelope.t, envelope.d.bytes);
    if (!decoded.error.ok()) {
      ClientLog(log_threshold, kLogError, "error unmarshalling %s event, %s", envelope.t, decoded.error.error());
    }
    sink.Deliver(decoded.event);
  } else {
    ClientLog(log_threshold, kLogWarning, "unknown event: Op: %d, Seq: %d, Type: %s, Data: %s", envelope.op,
              envelope.s, envelope.t, envelope.d.bytes);
  }
  sink.DeliverRawEnvelope(envelope);
}

}  // namespace discord
