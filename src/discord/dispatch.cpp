#include "discord/dispatch.h"

#include "discord/client.h"

namespace discord {

void HandleDispatch(DiscordClient& client, const GatewayEnvelope& envelope) {
  if (const EventKind* kind = FindEventKind(envelope.t)) {
    DecodedEvent decoded = kind->decode_checked(envelope.t, envelope.d.bytes);
    if (!decoded.error.ok()) {
      client.ClientLog(kLogError, "error unmarshalling %s event, %s", envelope.t, decoded.error.error());
    }
    client.DeliverEvent(decoded.event);
  } else {
    client.ClientLog(kLogWarning, "unknown event: Op: %d, Seq: %d, Type: %s, Data: %s", envelope.op,
                     envelope.s, envelope.t, envelope.d.bytes);
  }
  client.DeliverEvent(envelope);
}

}  // namespace discord
