// Decodes arbitrary bytes as a gateway envelope and as one event kind, chosen
// by the first byte: nothing may crash, hang or grow without bound, and a
// failed MESSAGE_CREATE must come out empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "discord/dispatch.h"
#include "discord/gateway_envelope.h"
#include "discord/message.h"
#include "json/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const discord::EventKind> kinds = discord::EventKinds();
  const discord::EventKind& kind = kinds[data[0] % kinds.size()];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  discord::DecodedEvent decoded = kind.decode(kind.name, body);
  if (decoded.event.name() != kind.name) std::abort();
  // Bytes the scanner accepts decode the same way without the second check.
  if (json::Validate(body).ok()) {
    discord::DecodedEvent checked = kind.decode_checked(kind.name, body);
    if (checked.error != decoded.error) std::abort();
  }

  (void)discord::DecodeGatewayEnvelope(body);

  discord::MessageEvent m;
  if (!discord::UnmarshalMessage(body, m).ok() && (m.author || !m.id.empty() || m.referenced_message)) {
    std::abort();
  }
  return 0;
}
