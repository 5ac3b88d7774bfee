/*
 * Opens, serves, closes and reopens a client's gateway connection. ConnectGateway finds the
 * address, dials, goes through Hello and identify or resume, then detaches a heartbeat sender and
 * a reader. Messages read during the opening and afterwards alike pass through
 * HandleGatewayMessage, which decodes them, acts on the op and returns the envelope. A thread that
 * finds the connection lost calls CloseGateway and then ReconnectGateway itself, and a successful
 * reconnection starts a new pair of threads. Two locks divide the work: open_close_mu spans an
 * opening or the closing steps, while mu is held briefly for the shared pointers and flags.
 */
#include "discord/gateway/gateway.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "discord/client.h"
#include "discord/dispatch.h"
#include "discord/gateway/payloads.h"
#include "discord/gateway/zlib_reader.h"
#include "json/decode.h"
#include "json/scanner.h"

namespace discord {
namespace {

using gateway::StopSignal;
using websocket::Conn;

constexpr std::string_view kApiVersion = "9";
constexpr std::string_view kAlreadyOpen = "web socket already opened";

struct HelloData {
  // Stays 0 unless the Hello data fills it, and OpenLocked refuses 0 along with negative values.
  int64_t heartbeat_interval = 0;
};

struct GatewayAnswer {
  std::string url;
};

}  // namespace
}  // namespace discord

// Tells json::Unmarshal which member fills which field. A specialization has to be declared in a
// namespace that encloses json::Record, which is why namespace discord is closed above and
// reopened below.
template <>
struct json::Record<discord::HelloData> {
  static constexpr std::string_view kName = "helloOp", kPackage = "discord";
  static constexpr json::Member kMembers[] = {
      json::Field<&discord::HelloData::heartbeat_interval>("heartbeat_interval")};
};

template <>
struct json::Record<discord::GatewayAnswer> {
  static constexpr std::string_view kName = "gatewayAnswer", kPackage = "discord";
  static constexpr json::Member kMembers[] = {json::Field<&discord::GatewayAnswer::url>("url")};
};

namespace discord {
namespace {

std::shared_ptr<Conn> CurrentConn(DiscordClient& client) {
  std::lock_guard lock(client.Gateway.mu);
  return client.Gateway.conn;
}

// Copies the pointer under mu and writes after releasing it, so a slow network write does not hold
// up other users of the gateway state. The copy also keeps the connection object alive if a close
// resets the shared pointer meanwhile.
base::Status WriteOnCurrent(DiscordClient& client, std::string_view payload) {
  std::shared_ptr<Conn> conn = CurrentConn(client);
  if (!conn) return base::Error("no websocket connection exists");
  return conn->WriteText(payload);
}

// Tells whether the caller is the thread running ConnectGateway's opening. When no opening runs,
// the stored id is a default std::thread::id, which equals no running thread's id.
bool OnConnectingThread(DiscordClient& client) {
  std::lock_guard lock(client.Gateway.mu);
  return client.Gateway.connecting_thread == std::this_thread::get_id();
}

// Forgets the connection that ConnectGateway was opening and closes it at
// once, without a close frame.
base::Status AbandonOpening(DiscordClient& client, const std::shared_ptr<Conn>& conn, base::Error error) {
  conn->CloseNow();
  std::lock_guard lock(client.Gateway.mu);
  // The comparison keeps a different connection, should one have taken this place, from being
  // forgotten by mistake.
  if (client.Gateway.conn == conn) client.Gateway.conn.reset();
  return error;
}

// Handles the message fully before returning it, so the opening sees an envelope whose effects,
// such as a stored sequence number or a reply, have already happened.
base::Result<GatewayEnvelope> ReadAndHandle(DiscordClient& client, Conn& conn) {
  base::Result<websocket::Message> msg = conn.ReadMessage();
  if (!msg.ok()) return msg.error();
  return HandleGatewayMessage(client, msg->kind, msg->data);
}

// Steps of ConnectGateway, run while the open/close exclusion is held.
base::Status OpenLocked(DiscordClient& client) {
  gateway::GatewayState& g = client.Gateway;
  client.ClientLog(kLogInformational, "called");
  // ReconnectGateway looks for this error code to end its loop, so it must stay distinct from
  // ordinary failures, which are retried.
  if (CurrentConn(client)) return base::Error(std::string(kAlreadyOpen), base::ErrorCode::kAlreadyOpen);

  if (client.GatewayURL().empty()) {
    base::Result<std::string> address = LookupGateway(client);
    if (!address.ok()) return address.error();
    // LookupGateway guarantees a final slash, so the stored address ends in "/?v=9&encoding=json".
    // Later openings reuse it without another REST request.
    client.SetGatewayURL(*address + "?v=" + std::string(kApiVersion) + "&encoding=json");
  }
  const std::string url = client.GatewayURL();
  client.ClientLog(kLogInformational, "connecting to gateway %s", url);

  base::Result<std::unique_ptr<Conn>> dialed = Conn::Dial(url, {{"Accept-Encoding", "zlib"}}, g.dial);
  if (!dialed.ok()) {
    client.ClientLog(kLogError, "error connecting to gateway %s, %s", url, dialed.error());
    // Clearing the address makes the next attempt look it up again instead of dialing the one that
    // just failed.
    client.SetGatewayURL("");
    return dialed.error();
  }
  // Ownership becomes shared because the gateway state, the sender and the reader each hold the
  // connection, and the last to let go destroys it.
  std::shared_ptr<Conn> conn(std::move(dialed.value()));
  // A close frame from Discord is not answered; the read that meets it fails.
  conn->SetCloseHandler([](int, const std::string&) {});
  {
    std::lock_guard lock(g.mu);
    // Must come before the first read: SendIdentify and the replies to ops 1 and 9 write through
    // WriteOnCurrent, which fails while no connection is stored here.
    g.conn = conn;
  }

  base::Result<GatewayEnvelope> hello = ReadAndHandle(client, *conn);
  if (!hello.ok()) return AbandonOpening(client, conn, hello.error());
  if (hello->op != 10) {
    return AbandonOpening(client, conn,
                          base::Error("expecting Op 10, got Op " + std::to_string(hello->op) + " instead"));
  }
  client.ClientLog(kLogInformational, "Op 10 Hello Packet received from Discord");
  // Starts the acknowledgement clock afresh. Otherwise the new sender would measure from the
  // previous connection's last ACK and, after a long outage, give up this connection on its first
  // beat.
  client.SetLastAckTime(g.clock->Now());

  HelloData hello_data;
  if (base::Status err = json::Unmarshal(hello->d.bytes, hello_data); !err.ok()) {
    return AbandonOpening(client, conn, base::Error("error unmarshalling helloOp, " + err.text()));
  }
  if (hello_data.heartbeat_interval <= 0) {
    // A heartbeat needs a positive period; no such session can be kept.
    return AbandonOpening(client, conn,
                          base::Error("error in helloOp, heartbeat_interval must be a positive number of "
                                      "milliseconds, got " + std::to_string(hello_data.heartbeat_interval)));
  }

  const int64_t seq = client.LastSequence.load();
  const std::string session_id = client.GatewaySessionID();
  // Either a session id or a nonzero sequence is enough to choose a resume; only a client with
  // neither identifies.
  if (!session_id.empty() || seq != 0) {
    client.ClientLog(kLogInformational, "sending resume packet to gateway");
    if (base::Status err = conn->WriteText(gateway::ResumePayload(client.AuthText, session_id, seq)); !err.ok()) {
      return AbandonOpening(client, conn,
                            base::Error("error sending gateway resume packet, " + url + ", " + err.text()));
    }
  } else if (base::Status err = SendIdentify(client); !err.ok()) {
    return AbandonOpening(client, conn,
                          base::Error("error sending identify packet to gateway, " + url + ", " + err.text()));
  }

  base::Result<GatewayEnvelope> first = ReadAndHandle(client, *conn);
  if (!first.ok()) return AbandonOpening(client, conn, first.error());
  // Another first packet only draws a warning, and the opening carries on. After op 9, for
  // example, the handler has already sent a new identify, and the answer to it is left for the
  // reader.
  if (first->t != "READY" && first->t != "RESUMED") {
    client.ClientLog(kLogWarning, "Expected READY/RESUMED, instead got:\n%#v\n", *first);
  }
  client.ClientLog(kLogInformational, "First Packet:\n%#v\n", *first);
  client.ClientLog(kLogInformational, "We are now connected to Discord, emitting connect event");
  client.DeliverEvent(Connected{});

  auto stop = std::make_shared<StopSignal>();
  {
    std::lock_guard lock(g.mu);
    // From here on CloseGateway can find the signal and end both threads. It is stored before they
    // start, so neither runs without a way to be stopped.
    g.stop = stop;
  }
  // The sender and the reader hold the client, the connection and its stop
  // signal; they end when the connection is given up.
  std::shared_ptr<DiscordClient> self = client.shared_from_this();
  try {
    // Detached because these threads call CloseGateway and ReconnectGateway themselves: joining
    // there would make a thread wait for itself. The captured shared pointers stand in for a join
    // by keeping everything they use alive.
    std::thread([self, conn, stop, interval = hello_data.heartbeat_interval] {
      RunHeartbeatSender(*self, conn, stop, interval);
    }).detach();
    std::thread([self, conn, stop] { RunGatewayReader(*self, conn, stop); }).detach();
  } catch (const std::system_error& e) {
    // The sender may already be running if only the reader failed to start; setting the signal
    // makes it leave quietly instead of treating the closed connection as a loss.
    stop->Set();
    {
      std::lock_guard lock(g.mu);
      g.stop.reset();
    }
    return AbandonOpening(client, conn, base::Error(std::string("cannot start the gateway threads: ") + e.what()));
  }
  client.ClientLog(kLogInformational, "exiting");
  return base::OkStatus();
}

}  // namespace

base::Result<std::string> LookupGateway(DiscordClient& client) {
  rest::RestResponse response = client.SendRequest("GET", client.Rest().ApiBase() + "gateway");
  if (!response.ok()) return response.error.error();
  GatewayAnswer answer;
  if (base::Status err = json::Unmarshal(response.body, answer); !err.ok()) {
    return base::Error("json unmarshal: " + err.text());
  }
  std::string address = answer.url;
  // Adds the slash only when it is missing, so that the query string can be appended directly; an
  // empty url becomes "/".
  if (address.empty() || address.back() != '/') address += '/';
  return address;
}

base::Status ConnectGateway(DiscordClient& client) {
  gateway::GatewayState& g = client.Gateway;
  // Held through the whole opening, so closes and other openings wait until it has succeeded or
  // been abandoned.
  std::unique_lock open(g.open_close_mu);
  {
    std::lock_guard lock(g.mu);
    // Lets the op 7 handler recognise that it runs inside this opening and must leave the
    // reconnection to this function.
    g.connecting_thread = std::this_thread::get_id();
    g.reconnect_deferred = false;
  }
  base::Status result = OpenLocked(client);
  bool deferred;
  {
    std::lock_guard lock(g.mu);
    g.connecting_thread = std::thread::id();
    // Read and cleared in the same locked step that ends the opening. After a failed opening the
    // request is dropped, since there is no connection left to replace.
    deferred = g.reconnect_deferred;
    g.reconnect_deferred = false;
  }
  // CloseGateway and the nested ConnectGateway both take this lock, so it has to be released
  // before either is called.
  open.unlock();
  if (result.ok() && deferred) {
    // Discord asked for a reconnection while this opening still held the
    // exclusion that closing needs: act on it now that the opening is over.
    client.ClientLog(kLogInformational, "acting on the reconnect request received while connecting");
    (void)CloseGateway(client, 1012);
    ReconnectGateway(client);
  }
  // Reports on the opening itself; how a deferred reconnection went does not change it.
  return result;
}

base::Status SendIdentify(DiscordClient& client) {
  client.ClientLog(kLogDebug, "called");
  return WriteOnCurrent(client, gateway::IdentifyPayload(client.AuthText, client.Gateway.identify));
}

// Decodes one message and acts on its op. Binary messages are inflated first, text is used as it
// is, and in both cases only the first JSON value counts. An error comes back when decoding or a
// required reply fails; the reader ignores it and reads on, while the opening gives up.
base::Result<GatewayEnvelope> HandleGatewayMessage(DiscordClient& client, websocket::MessageKind kind,
                                                   std::string_view bytes) {
  std::unique_ptr<gateway::ZlibReader> inflater;
  std::string inflated;
  std::string_view value;
  base::Status err;
  if (kind == websocket::MessageKind::kBinary) {
    base::Result<std::unique_ptr<gateway::ZlibReader>> opened = gateway::ZlibReader::Open(bytes);
    if (!opened.ok()) {
      client.ClientLog(kLogError, "error uncompressing websocket message, %s", opened.error());
      return opened.error();
    }
    inflater = std::move(opened.value());
    base::Result<std::string> first =
        json::ReadFirstValue([&](char* buf, size_t n) { return inflater->Read(buf, n); });
    if (first.ok()) {
      inflated = std::move(first.value());
      // A view into inflated, which therefore has to live until decoding is done; in the text
      // branch the view points into bytes instead.
      value = inflated;
    } else {
      err = first.error();
    }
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
  // Closed before the decode error is returned, so both outcomes pass through here. A failure to
  // close is only logged, because the value has already been read.
  if (inflater) {
    if (base::Status close_err = inflater->Close(); !close_err.ok()) {
      client.ClientLog(kLogWarning, "error closing zlib, %s", close_err.error());
    }
  }
  if (!err.ok()) return err.error();

  client.ClientLog(kLogDebug, "Op: %d, Seq: %d, Type: %s, Data: %s", e.op, e.s, e.t, e.d.bytes);
  switch (e.op) {
    case 0:
      // Stored before the dispatch, so heartbeats sent while the event is handled, and a later
      // resume, already carry this sequence number.
      client.LastSequence.store(e.s);
      HandleDispatch(client, e);
      break;
    case 1: {
      client.ClientLog(kLogInformational, "sending heartbeat in response to Op1");
      if (base::Status send_err = WriteOnCurrent(client, gateway::HeartbeatPayload(client.LastSequence.load())); !send_err.ok()) {
        client.ClientLog(kLogError, "error sending heartbeat in response to Op1");
        return send_err.error();
      }
      break;
    }
    case 7:
      client.ClientLog(kLogInformational, "Closing and reconnecting in response to Op7");
      // During an opening this thread already holds open_close_mu, which CloseGateway would try to
      // lock again. The flag hands the work to ConnectGateway, which does it after unlocking.
      if (OnConnectingThread(client)) {
        std::lock_guard lock(client.Gateway.mu);
        client.Gateway.reconnect_deferred = true;
      } else {
        (void)CloseGateway(client, 1012);
        // When the reader runs this, it returns to its loop with the old connection, whose next
        // read fails; it then sees that the connection is no longer current and exits.
        ReconnectGateway(client);
      }
      break;
    case 9: {
      client.ClientLog(kLogInformational, "sending identify packet to gateway in response to Op9");
      if (base::Status send_err = SendIdentify(client); !send_err.ok()) {
        client.ClientLog(kLogWarning, "error sending gateway identify packet, %s, %s", client.GatewayURL(),
                         send_err.error());
        return send_err.error();
      }
      break;
    }
    // Nothing to do here: OpenLocked takes the heartbeat interval from the returned envelope.
    case 10:
      break;
    case 11:
      // RunHeartbeatSender compares this time with its clock to notice a connection that has gone
      // silent.
      client.SetLastAckTime(client.Gateway.clock->Now());
      client.ClientLog(kLogDebug, "got heartbeat ACK");
      break;
    default:
      client.ClientLog(kLogWarning, "unknown Op: %d, Seq: %d, Type: %s, Data: %s, message: %s", e.op, e.s, e.t,
                       e.d.bytes, bytes);
      break;
  }
  return e;
}

// Sets the stop signal, sends the close frame, waits a second and drops the connection, without
// waiting for the threads to end, so either of them may call it. With nothing open it skips those
// steps but still delivers the disconnect event.
base::Status CloseGateway(DiscordClient& client, int code) {
  gateway::GatewayState& g = client.Gateway;
  client.ClientLog(kLogInformational, "called");
  {
    std::lock_guard open(g.open_close_mu);
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(g.mu);
      // Taking the signal out leaves none for a later close to set. The connection stays in place
      // until it is really closed, so an opening cannot start beside it.
      stop = std::exchange(g.stop, nullptr);
      conn = g.conn;
    }
    if (stop) {
      client.ClientLog(kLogInformational, "setting the stop signal");
      // Has to precede the network close: the reader whose read then fails finds the signal set
      // and exits, rather than starting a second close and reconnection.
      stop->Set();
    }
    if (conn) {
      client.ClientLog(kLogInformational, "sending close frame");
      if (base::Status err = conn->WriteClose(code); !err.ok()) {
        client.ClientLog(kLogInformational, "error closing websocket, %s", err.error());
      }
      // Give Discord a moment to see the close frame before the connection goes.
      g.clock->Wait(std::chrono::seconds(1), nullptr);
      client.ClientLog(kLogInformational, "closing gateway websocket");
      conn->CloseNow();
      std::lock_guard lock(g.mu);
      if (g.conn == conn) g.conn.reset();
    }
  }
  client.ClientLog(kLogInformational, "emit disconnect event");
  client.DeliverEvent(Disconnected{});
  return base::OkStatus();
}

// Tries until an opening succeeds or finds a connection already there. ReconnectOnError is read
// once, before the first attempt, so clearing it later does not end a loop already running.
void ReconnectGateway(DiscordClient& client) {
  gateway::GatewayState& g = client.Gateway;
  client.ClientLog(kLogInformational, "called");
  if (!g.ReconnectOnError.load()) return;
  std::chrono::seconds wait(1);
  for (;;) {
    client.ClientLog(kLogInformational, "trying to reconnect to gateway");
    base::Status err = ConnectGateway(client);
    if (err.ok()) {
      client.ClientLog(kLogInformational, "successfully reconnected to gateway");
      return;
    }
    if (err.Is(base::ErrorCode::kAlreadyOpen)) {
      client.ClientLog(kLogInformational, "Websocket already exists, no need to reconnect");
      return;
    }
    client.ClientLog(kLogError, "error reconnecting to gateway, %s", err.error());
    g.clock->Wait(wait, nullptr);
    // The pauses run 1, 2, 4 and so on up to 512 seconds, then stay at 600, because doubling 512
    // gives 1024, which is over the cap.
    wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::seconds(600));
  }
}

// Reads until the connection ends. A message that cannot be handled does not stop the loop; only a
// failed read or the stop signal does. After a loss this thread carries out the reconnection and
// then exits, as the new connection has its own reader.
void RunGatewayReader(DiscordClient& client, std::shared_ptr<Conn> conn, std::shared_ptr<StopSignal> stop) {
  client.ClientLog(kLogInformational, "called");
  for (;;) {
    base::Result<websocket::Message> msg = conn->ReadMessage();
    if (msg.ok()) {
      if (stop->IsSet()) {
        client.ClientLog(kLogInformational, "stop signal set, reader exiting");
        return;
      }
      (void)HandleGatewayMessage(client, msg->kind, msg->data);
      continue;
    }
    bool current;
    {
      std::lock_guard lock(client.Gateway.mu);
      // A connection being closed (its stop signal set) or already replaced
      // is no longer this reader's business.
      current = client.Gateway.conn == conn && !stop->IsSet();
    }
    if (!current) {
      client.ClientLog(kLogInformational, "connection closed or replaced, reader exiting");
      return;
    }
    client.ClientLog(kLogWarning, "error reading from gateway %s websocket, %s", client.GatewayURL(), msg.error());
    (void)CloseGateway(client, 1000);
    client.ClientLog(kLogInformational, "calling reconnect() now");
    ReconnectGateway(client);
    return;
  }
}

// Sends a beat at once and then one per interval, always on the connection it was started with, so
// a sender left from an earlier connection cannot beat on its successor.
void RunHeartbeatSender(DiscordClient& client, std::shared_ptr<Conn> conn, std::shared_ptr<StopSignal> stop,
                        int64_t interval_ms) {
  client.ClientLog(kLogInformational, "called");
  const gateway::GatewayClock& clock = *client.Gateway.clock;
  const std::chrono::milliseconds interval(interval_ms);
  auto next = clock.Now();
  for (;;) {
    if (stop->IsSet()) return;
    // Read before the beat goes out, so the check below concerns ACKs for earlier beats and does
    // not expect an answer to the one just sent.
    auto last_ack = client.LastAckTime();
    int64_t seq = client.LastSequence.load();
    client.ClientLog(kLogDebug, "sending gateway websocket heartbeat seq %d", seq);
    base::Status err = conn->WriteText(gateway::HeartbeatPayload(seq));
    auto since = clock.Now() - last_ack;
    // With an interval of 40 seconds, the connection is given up once more than 200 seconds have
    // passed since the last ACK.
    if (!err.ok() || since > 5 * interval) {
      if (!err.ok()) {
        client.ClientLog(kLogError, "error sending heartbeat to gateway %s, %s", client.GatewayURL(), err.error());
      } else {
        client.ClientLog(kLogError, "haven't gotten a heartbeat ACK in %v, triggering a reconnection", since);
      }
      (void)CloseGateway(client, 1000);
      ReconnectGateway(client);
      return;
    }
    // A periodic tick: beats keep to their schedule, and ticks missed while
    // busy are dropped rather than sent in a burst.
    auto now = clock.Now();
    // Moves next strictly past now, so the wait is always positive. With a 40-second interval,
    // next at 0 and now at 100, it steps through 40 and 80 to 120, and the wait is 20 seconds.
    do {
      next += interval;
    } while (next <= now);
    if (clock.Wait(next - now, stop.get())) {
      client.ClientLog(kLogInformational, "stop signal set, heartbeat sender exiting");
      return;
    }
  }
}

}  // namespace discord
