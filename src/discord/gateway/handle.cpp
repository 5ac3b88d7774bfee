// Handling one gateway message: decoding (plain or zlib) and acting on its
// op code; and the identify payload.
#include <optional>
#include <string>
#include <vector>

#include "discord/dispatch.h"
#include "discord/gateway/connection.h"
#include "discord/gateway/inflate_shelf.h"
#include "discord/gateway/opcodes.h"
#include "discord/gateway/payloads.h"
#include "discord/gateway/session.h"
#include "discord/gateway/zlib_reader.h"
#include "json/decode.h"
#include "json/scanner.h"

namespace discord {
namespace gateway {
namespace {

base::Status WriteOn(Connection* c, std::string_view payload) {
  if (c == nullptr) return base::Error("no websocket connection exists");
  return c->ws().WriteText(payload);
}

}  // namespace

// Scans and decodes the message once: the first JSON value is found by the
// scanner (inflating as it goes for a binary message), and the envelope is
// decoded from the checked bytes; its "d" is later decoded without being
// checked again. Writes the error lines of a message that does not decode.
base::Result<GatewayEnvelope> Session::Decode(websocket::MessageKind kind, std::string_view bytes) {
  const bool zlib = kind == websocket::MessageKind::kBinary;
  std::string_view value;
  base::Status err;
  // Where the message's objects and arrays end, from the scan: decoding the
  // envelope then passes over "d" without reading it again.
  std::vector<json::Span> spans;
  spans.reserve(64);
  std::optional<InflateShelf::Lease> scratch;
  if (zlib) {
    scratch.emplace(inflate_shelf_);
    if (base::Status opened = (*scratch)->inflater.Open(bytes); !opened.ok()) {
      Log(kLogError, "error uncompressing websocket message, %s", opened.error());
      return opened.error();
    }
    size_t inflated = 0;
    err = json::ReadFirstValueInto(
        [&](char* buf, size_t n) -> base::Result<size_t> {
          base::Result<size_t> got = (*scratch)->inflater.Read(buf, n);
          if (got.ok() && (inflated += *got) > websocket::kMaxMessageBytes) {
            return base::Error("websocket: message too big", base::ErrorCode::kTooBig);
          }
          return got;
        },
        (*scratch)->inflated, &spans);
    value = (*scratch)->inflated;
  } else {
    base::Result<size_t> n = json::FirstValueLength(bytes, &spans);
    if (n.ok()) {
      value = bytes.substr(0, *n);
    } else {
      err = n.error();
    }
  }
  GatewayEnvelope e;
  if (err.ok()) err = json::DecodeValid(value, e, &spans);
  if (!err.ok()) Log(kLogError, "error decoding websocket message, %s", err.error());
  if (zlib) {
    if (base::Status close_err = (*scratch)->inflater.Close(); !close_err.ok()) {
      Log(kLogWarning, "error closing zlib, %s", close_err.error());
    }
  }
  if (!err.ok()) return err.error();
  return e;
}

base::Result<GatewayEnvelope> Session::HandleMessage(websocket::MessageKind kind, std::string_view bytes) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mu_);
    c = serving_;
  }
  return Handle(c.get(), kind, bytes);
}

base::Result<GatewayEnvelope> Session::Handle(Connection* c, websocket::MessageKind kind, std::string_view bytes) {
  base::Result<GatewayEnvelope> decoded = Decode(kind, bytes);
  if (!decoded.ok()) return decoded;
  const GatewayEnvelope& e = *decoded;

  Log(kLogDebug, "Op: %d, Seq: %d, Type: %s, Data: %s", e.op, e.s, e.t, e.d.bytes);
  switch (e.op) {
    case kOpDispatch:
      last_sequence_.store(e.s);
      HandleDispatch(sink_, inputs_.log_level(), e);
      break;
    case kOpHeartbeat: {
      Log(kLogInformational, "sending heartbeat in response to Op1");
      if (base::Status err = WriteOn(c, HeartbeatPayload(last_sequence_.load())); !err.ok()) {
        Log(kLogError, "error sending heartbeat in response to Op1");
        return err.error();
      }
      break;
    }
    case kOpReconnect:
      // Reported as the loss of this connection: the supervisor closes it
      // with 1012 and reconnects (while it is being opened: as soon as the
      // opening is over). This thread reads nothing more from it.
      Log(kLogInformational, "Closing and reconnecting in response to Op7");
      if (c != nullptr) (void)c->ReportLoss(Loss{kCloseToResume, false}, nullptr);
      break;
    case kOpInvalidSession: {
      Log(kLogInformational, "sending identify packet to gateway in response to Op9");
      if (base::Status err = SendIdentify(c); !err.ok()) {
        Log(kLogWarning, "error sending gateway identify packet, %s, %s", GatewayURL(), err.error());
        return err.error();
      }
      break;
    }
    case kOpHello:
      break;
    case kOpHeartbeatAck:
      SetLastAck();
      Log(kLogDebug, "got heartbeat ACK");
      break;
    default:
      Log(kLogWarning, "unknown Op: %d, Seq: %d, Type: %s, Data: %s, message: %s", e.op, e.s, e.t, e.d.bytes,
          bytes);
      break;
  }
  return decoded;
}

// With an identify gate, the identify waits for the shard's bucket to allow
// it (on whichever thread asks: the opening, or the reader for op 9); a
// connection given up meanwhile ends the wait, and nothing is sent.
base::Status Session::SendIdentify(Connection* c) {
  Log(kLogDebug, "called");
  if (c == nullptr) return base::Error("no websocket connection exists");
  if (!ClaimIdentify(c->stopping())) {
    return StoppingError();
  }
  return WriteOn(c, IdentifyPayload(inputs_.auth_text, settings_.identify));
}

}  // namespace gateway
}  // namespace discord
