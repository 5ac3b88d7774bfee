// Handling one gateway message: decoding (plain or zlib) and acting on its
// op code; and the identify payload.
#include <string>

#include "discord/client.h"
#include "discord/dispatch.h"
#include "discord/gateway/gateway.h"
#include "discord/gateway/internal.h"
#include "discord/gateway/opcodes.h"
#include "discord/gateway/payloads.h"
#include "discord/gateway/zlib_reader.h"
#include "json/decode.h"
#include "json/scanner.h"

namespace discord {
namespace {

using gateway::Link;

// What each thread keeps from one message to the next: the inflater's
// memory and the buffer the inflated bytes go to. A buffer that a rare
// large message has grown is given back afterwards.
struct DecodeScratch {
  gateway::ZlibReader inflater;
  std::string inflated;
};
constexpr size_t kKeptScratchBytes = 256 * 1024;

DecodeScratch& ThreadScratch() {
  thread_local DecodeScratch scratch;
  return scratch;
}

base::Status WriteOn(const Link& link, std::string_view payload) {
  if (!link.conn) return base::Error("no websocket connection exists");
  return link.conn->WriteText(payload);
}

// Scans and decodes the message once: the first JSON value is found by the
// scanner (inflating as it goes for a binary message), and the envelope is
// decoded from the checked bytes; its "d" is later decoded without being
// checked again. Writes the error lines of a message that does not decode.
base::Result<GatewayEnvelope> Decode(DiscordClient& client, websocket::MessageKind kind, std::string_view bytes) {
  const bool zlib = kind == websocket::MessageKind::kBinary;
  std::string_view value;
  base::Status err;
  if (zlib) {
    DecodeScratch& scratch = ThreadScratch();
    if (base::Status opened = scratch.inflater.Open(bytes); !opened.ok()) {
      client.ClientLog(kLogError, "error uncompressing websocket message, %s", opened.error());
      return opened.error();
    }
    size_t inflated = 0;
    err = json::ReadFirstValueInto(
        [&](char* buf, size_t n) -> base::Result<size_t> {
          base::Result<size_t> got = scratch.inflater.Read(buf, n);
          if (got.ok() && (inflated += *got) > websocket::kMaxMessageBytes) {
            return base::Error("websocket: message too big", base::ErrorCode::kTooBig);
          }
          return got;
        },
        scratch.inflated);
    value = scratch.inflated;
  } else {
    base::Result<size_t> n = json::FirstValueLength(bytes);
    if (n.ok()) {
      value = bytes.substr(0, *n);
    } else {
      err = n.error();
    }
  }
  GatewayEnvelope e;
  if (err.ok()) err = json::DecodeValid(value, e);
  if (!err.ok()) client.ClientLog(kLogError, "error decoding websocket message, %s", err.error());
  if (zlib) {
    DecodeScratch& scratch = ThreadScratch();
    if (base::Status close_err = scratch.inflater.Close(); !close_err.ok()) {
      client.ClientLog(kLogWarning, "error closing zlib, %s", close_err.error());
    }
    if (scratch.inflated.capacity() > kKeptScratchBytes) std::string().swap(scratch.inflated);
  }
  if (!err.ok()) return err.error();
  return e;
}

}  // namespace

base::Result<GatewayEnvelope> HandleGatewayMessage(DiscordClient& client, websocket::MessageKind kind,
                                                   std::string_view bytes) {
  return HandleGatewayMessage(client, client.Gateway.Current(), kind, bytes);
}

base::Result<GatewayEnvelope> HandleGatewayMessage(DiscordClient& client, const Link& link,
                                                   websocket::MessageKind kind, std::string_view bytes) {
  base::Result<GatewayEnvelope> decoded = Decode(client, kind, bytes);
  if (!decoded.ok()) return decoded;
  const GatewayEnvelope& e = *decoded;

  client.ClientLog(kLogDebug, "Op: %d, Seq: %d, Type: %s, Data: %s", e.op, e.s, e.t, e.d.bytes);
  switch (e.op) {
    case gateway::kOpDispatch:
      client.LastSequence.store(e.s);
      HandleDispatch(client, client.ClientLogLevel.load(std::memory_order_relaxed), e);
      break;
    case gateway::kOpHeartbeat: {
      client.ClientLog(kLogInformational, "sending heartbeat in response to Op1");
      if (base::Status err = WriteOn(link, gateway::HeartbeatPayload(client.LastSequence.load())); !err.ok()) {
        client.ClientLog(kLogError, "error sending heartbeat in response to Op1");
        return err.error();
      }
      break;
    }
    case gateway::kOpReconnect:
      // While the connection is being opened, the opening holds the
      // exclusion that closing needs: ConnectGateway acts on the request
      // once it is over.
      if (link.opening) break;
      client.ClientLog(kLogInformational, "Closing and reconnecting in response to Op7");
      if (gateway::CloseIfCurrent(client, link, gateway::kCloseToResume, nullptr)) ReconnectGateway(client);
      break;
    case gateway::kOpInvalidSession: {
      client.ClientLog(kLogInformational, "sending identify packet to gateway in response to Op9");
      if (base::Status err = gateway::SendIdentifyOn(client, link); !err.ok()) {
        client.ClientLog(kLogWarning, "error sending gateway identify packet, %s, %s", client.GatewayURL(),
                         err.error());
        return err.error();
      }
      break;
    }
    case gateway::kOpHello:
      break;
    case gateway::kOpHeartbeatAck:
      client.SetLastAckTime();
      client.ClientLog(kLogDebug, "got heartbeat ACK");
      break;
    default:
      client.ClientLog(kLogWarning, "unknown Op: %d, Seq: %d, Type: %s, Data: %s, message: %s", e.op, e.s, e.t,
                       e.d.bytes, bytes);
      break;
  }
  return decoded;
}

base::Status SendIdentify(DiscordClient& client) { return gateway::SendIdentifyOn(client, client.Gateway.Current()); }

namespace gateway {

base::Status SendIdentifyOn(DiscordClient& client, const Link& link) {
  client.ClientLog(kLogDebug, "called");
  return WriteOn(link, IdentifyPayload(client.AuthText, client.Gateway.identify));
}

}  // namespace gateway
}  // namespace discord
