#!/usr/bin/python3
"""A fake Discord for the end-to-end tests, listening on 127.0.0.1 only.

It is an HTTP CONNECT proxy (give the program HTTPS_PROXY=http://127.0.0.1:<port>)
that accepts every tunnel and terminates it with its own TLS server, using
--cert/--key (a certificate for discord.com and gateway.discord.gg from a
test CA that the program trusts through SSL_CERT_FILE). Inside the tunnel it
plays Discord's REST v9 over HTTP/1.1 and, for an upgrade request, the
gateway v9 over WebSocket (the sans-I/O connection of python3-websockets).
With --h2 it offers HTTP/2 too, as Discord does, and serves REST over it
when the client agrees (python3-h2): SETTINGS at once with 100 concurrent
streams, a stream beyond that refused with REFUSED_STREAM, each stream
answered as soon as it is complete.

Control, one JSON object per line:
  stdin  commands, e.g. {"cmd":"message","n":3,"channel":"7","content":"hey"}
  stdout events,   e.g. {"ev":"frame","conn":1,"opcode":"text","data":"..."}
Events are flat objects (strings, numbers, booleans only) so that a small
reader can parse them. Every command is answered by {"ev":"done","n":<n>}
(with "error" when it could not be carried out) after its effect is written.

Commands (the gateway ones act on the newest open gateway connection, or
as "shard", "guild" or "dm" choose, see Sharding):
  set         change settings: heartbeat_interval, ack, hello, ready,
              ready_s, session_id, identify_close_code/_reason, and those
              of Sharding and REST below
  dispatch    {"t":..,"d":{..},"zlib":bool}; the fake numbers it ("s")
  message     a MESSAGE_CREATE from channel/content/author(/components)
  burst       {"channel":..,"contents":[..]}: a MESSAGE_CREATE for each content,
              all written at once, in that order
  send        {"json":{..}} or {"text":".."} or {"hex":".."} as one message;
              "zlib":true compresses, "cut":N then drops N trailing bytes,
              "binary":true sends text/hex as a binary message
  close       a close frame {"code":4004,"reason":".."}; TCP closed after
              the peer's close frame or close_wait seconds
  raw         {"hex":".."} written as is onto the TLS stream
  oversize    {"bytes":N,"zlib":bool}: one MESSAGE_CREATE-shaped text
              message whose content makes it N bytes long; with zlib, that
              text compressed (a few kB for tens of MiB)
  drop        abort the TCP connection without any close frame or TLS alert
  rest_script queue answers for a path: {"path":..,"status":..,
              "headers":{..},"body":".."}; used once each, in order; what
              an entry leaves out comes from the usual answer
  quit        stop
  reply_run   timing: {"count":N,"channel_base":C,"content":".."} sends N
              MESSAGE_CREATEs one at a time on channels C, C+1, ... and
              waits for each one's POST; answers with the times from just
              before each send to the POST's body having been read, in
              microseconds ("samples", comma-separated, and "median_us",
              "p99_us"); "gap_ms" waits that long after each POST
  op1_run     timing: {"count":N} sends op 1 N times, each waiting for the
              program's heartbeat; answers as reply_run does
  flood       {"count":N,"seconds":S,"channels":C,"hot":"<id>","hot_share":F,
              "content":".."}: N MESSAGE_CREATE spread evenly over S seconds,
              the share F of them into channel hot and the rest round-robin
              over C channels named 500000000000000000 + i; "zlib_share"
              compresses that share of them (each on its own); answered at
              once, then {"ev":"flood_sent","count":n} when all are out (or
              the connection went, with "error")
  event_text  {"channel":..,"content":..}: the text of a MESSAGE_CREATE as
              flood sends it (not sent)
  stats       counts so far: "sent" MESSAGE_CREATE sent, "posts" message
              posts answered, "short"/"over" channels with fewer/more posts
              than messages sent to them, "gateways", "tunnels",
              "identifies" (op 2 received), "too_soon" (those with 0 <=
              gap_ms < 5000), "shard_sessions" (sharded session ids that had
              a READY), and for "channel" given its "channel_sent" and
              "channel_posts"

Sharding: "d"."shard" [index, count] in an identify makes its connection
that shard; without it the connection is [0, 1], unsharded. The identify is
refused with close 4011 "Sharding required." when ceil("guilds" (0) / count)
> "max_guilds_per_shard" (2500), and with 4010 "Invalid shard." when the
shard is not two ints with 0 <= index < count. A sharded READY carries
"shard" and a session id of its own, session_id + ".<index>.<count>", whose
dispatches have their own "s" counter: from 0 at each identify, and on
across its resumes. An unsharded READY has session_id and no "shard", and
the one global counter numbers it, as before. A resume naming a sharded
session that had its READY makes the connection that shard again; any other
resume makes it unsharded. Each identify is reported, quiet or not:
  {"ev":"identify","conn":n,"shard":index,"count":count,
   "bucket":index % "max_concurrency","gap_ms":ms since the previous
   identify in that bucket (-1 for the first),"refused":answered with 4011}
(an invalid shard: -1 for shard, count, bucket and gap_ms, and
"invalid":true). Pacing is only reported, never enforced.
Any gateway command may name its connection: "shard":k the newest open one
that is shard k (of any count); else "guild":"<id>" the newest open one
whose index is (id >> 22) % its count (an unsharded one always is); else
"dm":true shard 0. None open: error "no open gateway connection for shard
k" (or "for guild <id>"). Connections before their identify or resume are
no shard. message, burst, reply_run and flood also put "guild" into the
guild_id of their MESSAGE_CREATEs (default 300000000000000001), and "dm"
leaves guild_id out. The done answer has "conn", and "shard" (the index)
when the command named one of the three or the connection is sharded.

REST answers: GET /api/v9/gateway; GET /api/v9/gateway/bot, 401 without a
non-empty Authorization header, else "shards" from setting
"recommended_shards" (0: one per 1000 "guilds", at least one) and
"session_start_limit" {"total":1000,"remaining":999,"reset_after":14400000,
"max_concurrency": setting "max_concurrency" (1)}; POST
/api/v9/channels/<id>/messages, echoing the message; 404 for anything else.

Settings for load runs: "quiet" true stops the per-item events (dispatched,
rest, connect, tls, tunnel_closed; frames still come); "post_limits"
{"<channel>": {header: value}} replaces the rate-limit headers of the posts
into that channel.

Settings for fault runs: "fault" {"stage":..,"action":"drop"|"garbage"|"silent"} acts
once on the next gateway connection at stage "upgrade" (instead of the 101
answer), "upgrade_done" (instead of the Hello), "hello" (right after the
Hello) or "identify" (instead of the answer to the identify or resume); "proxy" is
"refuse" (403 to CONNECT) or "drop" (the tunnel closed at once) for the
next tunnel; a rest_script entry may carry "cut":N (the body sent N bytes
short of its Content-Length, then the connection closed) and headers such as
Content-Encoding.
"""
import argparse
import asyncio
import email.utils
import json
import math
import ssl
import sys
import time
import zlib

try:
    import h2.config
    import h2.connection
    import h2.errors
    import h2.events
    import h2.exceptions
    import h2.settings
except ImportError:  # only --h2 needs it
    h2 = None

from websockets.frames import Close, Frame, Opcode
from websockets.http11 import Request
from websockets.server import ServerConnection

T0 = time.monotonic()

OPCODE_NAMES = {
    Opcode.CONT: "cont", Opcode.TEXT: "text", Opcode.BINARY: "binary",
    Opcode.CLOSE: "close", Opcode.PING: "ping", Opcode.PONG: "pong",
}


def emit(ev, **fields):
    fields = {"ev": ev, "t": round((time.monotonic() - T0) * 1000.0, 1), **fields}
    sys.stdout.write(json.dumps(fields, separators=(",", ":")) + "\n")
    sys.stdout.flush()


# The guild_id of a MESSAGE_CREATE unless the command names one.
DEFAULT_GUILD = "300000000000000001"


def routed(c):
    """True when a gateway command picks its connection by shard, guild or dm."""
    return c.get("shard") is not None or c.get("guild") is not None or bool(c.get("dm"))


def header_text(items):
    return "".join(f"{k}: {v}\n" for k, v in items)


class Gateway:
    """One upgraded WebSocket connection from the program."""

    def __init__(self, fake, number, reader, writer):
        self.fake = fake
        self.number = number
        self.reader = reader
        self.writer = writer
        self.ws = None
        self.open = True
        self.silent = False  # a "silent" fault: nothing more is sent
        self.closed_event = asyncio.Event()
        # (index, count) from the last identify or resume; None before one.
        # An identify without "shard" makes it (0, 1), and not sharded.
        self.shard = None
        self.sharded = False
        # The sharded session whose counter numbers this connection's
        # dispatches; None for the unsharded one, which uses the global one.
        self.session = None

    def flush(self):
        for data in self.ws.data_to_send():
            if data:
                self.writer.write(data)
            elif not self.writer.is_closing():
                # The sans-I/O layer asks for the end of the TCP stream.
                self.writer.close()

    def send_message(self, payload, binary=False):
        if not self.open or self.ws.state.name != "OPEN":
            raise RuntimeError("gateway connection not open")
        if binary:
            self.ws.send_binary(payload)
        else:
            self.ws.send_text(payload)
        self.flush()

    def send_json(self, obj, compress=False, cut=0):
        data = json.dumps(obj, separators=(",", ":")).encode()
        if compress:
            data = zlib.compress(data)
        if cut:
            data = data[:-cut]
        self.send_message(data, binary=compress)

    async def run(self, head):
        self.ws = ServerConnection(max_size=None)
        self.ws.receive_data(head)
        events = self.ws.events_received()
        request = events[0] if events and isinstance(events[0], Request) else None
        if request is None:
            emit("upgrade", conn=self.number, path="", headers="", status=400)
            self.writer.close()
            return
        response = self.ws.accept(request)
        if self.fault("upgrade"):
            return
        self.ws.send_response(response)
        self.flush()
        emit("upgrade", conn=self.number, path=request.path,
             headers=header_text(request.headers.raw_items()), status=response.status_code)
        if response.status_code != 101:
            self.writer.close()
            return
        self.fake.gateways.append(self)
        s = self.fake.settings
        if self.fault("upgrade_done"):
            if self.silent:
                await self.swallow()
            return
        if s["hello"]:
            self.send_json({"t": None, "s": None, "op": 10,
                            "d": {"heartbeat_interval": s["heartbeat_interval"],
                                  "_trace": ["[\"fake-gateway\"]"]}})
            if self.fault("hello"):
                return
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    self.ws.receive_eof()
                    break
                self.ws.receive_data(data)
                for frame in self.ws.events_received():
                    self.on_frame(frame)
                self.flush()
                if self.ws.state.name == "CLOSED":
                    break
        except (ConnectionError, ssl.SSLError, OSError) as e:
            emit("error", conn=self.number, message=f"{type(e).__name__}: {e}")
        finally:
            self.open = False
            emit("closed", conn=self.number)
            if not self.writer.is_closing():
                self.writer.close()
            self.closed_event.set()

    def on_frame(self, frame):
        fields = {"conn": self.number, "opcode": OPCODE_NAMES.get(frame.opcode, str(frame.opcode)),
                  "fin": frame.fin, "hex": frame.data.hex()}
        op = None
        obj = None
        if frame.opcode == Opcode.TEXT:
            fields["data"] = frame.data.decode("utf-8", "replace")
            try:
                obj = json.loads(frame.data)
                if isinstance(obj, dict) and isinstance(obj.get("op"), int):
                    op = obj["op"]
                    fields["op"] = op
            except ValueError:
                pass
        elif frame.opcode == Opcode.CLOSE:
            try:
                close = Close.parse(frame.data)
                fields["code"] = close.code
                fields["reason"] = close.reason
            except Exception as e:  # a malformed close frame is reported as such
                fields["code"] = -1
                fields["reason"] = str(e)
        emit("frame", **fields)
        if op is None:
            return
        if op == 1 and self.fake.waiting_op1 is not None and not self.fake.waiting_op1.done():
            self.fake.waiting_op1.set_result(time.perf_counter_ns())
        s = self.fake.settings
        try:
            if op == 1 and s["ack"]:
                self.send_json({"t": None, "s": None, "op": 11, "d": None})
            elif op == 2:
                self.identify(obj.get("d"))
            elif op == 6:
                self.resume(obj.get("d"))
        except RuntimeError:
            pass

    def identify(self, d):
        fake, s = self.fake, self.fake.settings
        sharded = isinstance(d, dict) and "shard" in d
        shard = d["shard"] if sharded else [0, 1]
        valid = (isinstance(shard, list) and len(shard) == 2 and all(type(v) is int for v in shard)
                 and 0 <= shard[0] < shard[1])
        index, count = shard if valid else (-1, -1)
        self.shard = (index, count) if valid else None
        self.sharded = sharded
        self.session = None
        # Discord lets one identify per bucket through every 5 s; the fake
        # only measures the gaps.
        bucket, gap_ms = -1, -1
        if valid:
            bucket = index % max(1, int(s["max_concurrency"]))
            now = time.monotonic()
            last = fake.last_identify.get(bucket)
            fake.last_identify[bucket] = now
            if last is not None:
                gap_ms = int((now - last) * 1000.0)
        fake.identifies += 1
        if 0 <= gap_ms < 5000:
            fake.too_soon += 1
        if (s.get("fault") or {}).get("stage") == "identify":
            answer = None
        elif s["identify_close_code"]:
            answer = (s["identify_close_code"], s["identify_close_reason"])
        elif not valid:
            answer = (4010, "Invalid shard.")
        elif math.ceil(int(s["guilds"]) / count) > int(s["max_guilds_per_shard"]):
            answer = (4011, "Sharding required.")
        else:
            answer = "ready"
        fields = {"conn": self.number, "shard": index, "count": count, "bucket": bucket, "gap_ms": gap_ms,
                  "refused": isinstance(answer, tuple) and answer[0] == 4011}
        if not valid:
            fields["invalid"] = True
        emit("identify", **fields)
        if answer is None:
            self.fault("identify")
        elif isinstance(answer, tuple):
            self.close(*answer)
        elif sharded:
            # A fresh identify is a fresh session: its numbering starts again.
            self.session = f"{s['session_id']}.{index}.{count}"
            fake.shard_seqs[self.session] = 0
            if s["ready"]:
                fake.shard_sessions[self.session] = (index, count)
                self.fake.dispatch(self, "READY", self.ready_data(self.session, [index, count]),
                                   with_s=s["ready_s"])
        elif s["ready"]:
            self.fake.dispatch(self, "READY", self.ready_data(s["session_id"]), with_s=s["ready_s"])

    def ready_data(self, session_id, shard=None):
        d = {"v": 9,
             "user": {"id": "100000000000000001", "username": "replybot",
                      "discriminator": "0000", "bot": True},
             "guilds": [], "session_id": session_id,
             "resume_gateway_url": "wss://gateway.discord.gg",
             "application": {"id": "100000000000000001", "flags": 0},
             "private_channels": []}
        if shard is not None:
            d["shard"] = shard
        return d

    def resume(self, d):
        # Resuming a sharded session that had its READY makes this connection
        # that shard again, numbered on by that session's counter; any other
        # resume is taken as the unsharded session, as it always was.
        sid = d.get("session_id") if isinstance(d, dict) else None
        known = self.fake.shard_sessions.get(sid) if isinstance(sid, str) else None
        self.shard, self.session = (known, sid) if known else ((0, 1), None)
        self.sharded = bool(known)
        if self.fault("identify"):
            pass
        elif self.fake.settings["ready"]:
            self.fake.dispatch(self, "RESUMED", {})

    def close(self, code, reason):
        if self.ws.state.name != "OPEN":
            raise RuntimeError("gateway connection not open")
        self.ws.send_close(code, reason)
        self.flush()
        wait = self.fake.settings["close_wait"]
        asyncio.get_running_loop().call_later(wait, self.end_tcp)

    def fault(self, stage):
        """Carries out the fault set for stage, once; True when it acted."""
        f = self.fake.settings.get("fault") or {}
        if f.get("stage") != stage:
            return False
        self.fake.settings["fault"] = {}
        emit("fault", conn=self.number, stage=stage, action=f.get("action", ""))
        if f.get("action") == "silent":
            # Nothing more is sent on this connection, and it stays open
            # until the program gives up on it.
            self.open = False
            self.silent = True
        elif f.get("action") == "garbage":
            # Not HTTP before the 101; an invalid frame (reserved opcode 0xF,
            # reserved bits set) after it.
            self.writer.write(b"\x00garbage\xff\r\n\r\n" if stage == "upgrade"
                              else b"\xff\x7f\x00\x01garbage\x00\x00\x00")
            self.open = False
            asyncio.get_running_loop().call_later(0.5, self.drop)
        else:
            self.open = False
            self.drop()
        return True

    async def swallow(self):
        """Reads and ignores whatever comes until the peer closes."""
        try:
            while await self.reader.read(65536):
                pass
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        emit("closed", conn=self.number)
        if not self.writer.is_closing():
            self.writer.close()

    def end_tcp(self):
        if not self.writer.is_closing():
            self.writer.close()

    def drop(self):
        self.writer.transport.abort()


H2_MAX_STREAMS = 100


if h2 is not None:
    class CountingH2Connection(h2.connection.H2Connection):
        """python3-h2 ends the whole connection on a stream over its limit;
        the fake counts streams itself and refuses the one over, as Discord's
        servers do."""

        @property
        def open_inbound_streams(self):
            return 0


class FakeDiscord:
    def __init__(self, cert, key, offer_h2=False):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        # By default HTTP/1.1 only: the REST client offers h2 too, and must
        # fall back.
        self.ctx.set_alpn_protocols(["h2", "http/1.1"] if offer_h2 else ["http/1.1"])
        self.settings = {
            "heartbeat_interval": 41250, "ack": True, "hello": True, "ready": True,
            "ready_s": True, "session_id": "e2e0session0id0000000000000000aa",
            "identify_close_code": 0, "identify_close_reason": "", "close_wait": 1.0,
            "quiet": False, "post_limits": {}, "fault": {}, "proxy": "",
            "guilds": 0, "max_guilds_per_shard": 2500, "recommended_shards": 0, "max_concurrency": 1,
        }
        self.sent_by_channel = {}
        self.posts_by_channel = {}
        self.gateways = []
        self.gateway_count = 0
        self.tunnel_count = 0
        self.seq = 0
        # Sharded sessions: session id -> dispatch counter, and the ids that
        # had a READY -> (index, count), for resumes.
        self.shard_seqs = {}
        self.shard_sessions = {}
        # Identify pacing: bucket -> time of the last identify in it.
        self.last_identify = {}
        self.identifies = 0
        self.too_soon = 0
        self.message_ids = 200000000000000000
        self.scripts = {}
        # Timing runs: the POST awaited per path, the heartbeat awaited.
        self.waiting_posts = {}
        self.waiting_op1 = None

    # ---- gateway helpers -------------------------------------------------
    def recommended_shards(self):
        """The shard count /gateway/bot recommends: the setting, or one per
        1000 guilds (at least one) when it is 0."""
        s = self.settings
        return int(s["recommended_shards"]) or max(1, math.ceil(int(s["guilds"]) / 1000))

    def current(self):
        for g in reversed(self.gateways):
            if g.open:
                return g
        raise RuntimeError("no open gateway connection")

    def newest(self, match, what):
        for g in reversed(self.gateways):
            if g.open and g.shard is not None and match(*g.shard):
                return g
        raise RuntimeError(f"no open gateway connection for {what}")

    def target(self, c):
        """The connection a gateway command acts on: the newest open one that
        is shard "shard", else the one that gets guild "guild"'s events, else
        for "dm" shard 0 (where Discord sends direct messages), else the
        newest open one of all."""
        if c.get("shard") is not None:
            k = int(c["shard"])
            return self.newest(lambda index, count: index == k, f"shard {k}")
        if c.get("guild") is not None:
            gid = int(c["guild"])
            return self.newest(lambda index, count: (gid >> 22) % count == index, f"guild {c['guild']}")
        if c.get("dm"):
            return self.newest(lambda index, count: index == 0, "shard 0")
        return self.current()

    @staticmethod
    def acted_on(gw, c, **fields):
        """A done answer's fields for a command on gw: "conn", and "shard" when
        the command chose it by shard, guild or dm or it is a sharded one."""
        fields["conn"] = gw.number
        if gw.shard is not None and (routed(c) or gw.sharded):
            fields["shard"] = gw.shard[0]
        return fields

    @staticmethod
    def guild_of(c):
        """The guild_id of the MESSAGE_CREATEs a command makes: "guild", none
        for "dm", else the usual one."""
        if c.get("dm"):
            return None
        return str(c["guild"]) if c.get("guild") is not None else DEFAULT_GUILD

    def dispatch(self, gw, t, d, compress=False, with_s=True):
        if gw.session is None:
            self.seq += 1
            seq = self.seq
        else:
            self.shard_seqs[gw.session] += 1
            seq = self.shard_seqs[gw.session]
        env = {"t": t, "s": seq, "op": 0, "d": d}
        if not with_s:
            del env["s"]
        gw.send_json(env, compress=compress)
        if t == "MESSAGE_CREATE" and isinstance(d, dict):
            ch = d.get("channel_id", "")
            self.sent_by_channel[ch] = self.sent_by_channel.get(ch, 0) + 1
        if not self.settings["quiet"]:
            emit("dispatched", conn=gw.number, name=t, s=seq if with_s else 0)
        return seq

    def message_object(self, channel, content, author, components=None, guild=DEFAULT_GUILD):
        self.message_ids += 1
        msg = {"id": str(self.message_ids), "channel_id": channel, "guild_id": guild,
               "author": {"id": author, "username": "user" + author[-4:], "discriminator": "0",
                          "avatar": None, "bot": False},
               "content": content, "timestamp": "2024-05-01T12:00:00.000000+00:00",
               "edited_timestamp": None, "tts": False, "mention_everyone": False,
               "mentions": [], "mention_roles": [], "attachments": [], "embeds": [],
               "pinned": False, "type": 0, "flags": 0}
        if author == "":
            del msg["author"]
        if guild is None:
            del msg["guild_id"]
        if components is not None:
            msg["components"] = components
        return msg

    async def flood(self, gw, c):
        count, seconds = int(c["count"]), float(c.get("seconds", 2.0))
        channels, hot = int(c.get("channels", 500)), c.get("hot", "")
        hot_every = float(c.get("hot_share", 0.0))
        content = c.get("content", "hey")
        author = c.get("author", "400000000000000001")
        zlib_share = float(c.get("zlib_share", 0.0))
        guild = self.guild_of(c)
        start = time.monotonic()
        sent, hot_sent, zlib_sent, error = 0, 0, 0, ""
        try:
            while sent < count:
                # Catch up with the schedule, then let the loop run.
                due = count if seconds <= 0 else min(count, int((time.monotonic() - start) / seconds * count) + 1)
                while sent < due:
                    if hot and hot_sent < hot_every * (sent + 1):
                        ch, hot_sent = hot, hot_sent + 1
                    else:
                        ch = str(500000000000000000 + (sent - hot_sent) % channels)
                    compress = zlib_sent < zlib_share * (sent + 1)
                    zlib_sent += compress
                    self.dispatch(gw, "MESSAGE_CREATE", self.message_object(ch, content, author, guild=guild),
                                  compress=compress)
                    sent += 1
                await gw.writer.drain()
                await asyncio.sleep(0.005)
        except (RuntimeError, ConnectionError, OSError) as e:
            error = f"{type(e).__name__}: {e}"
        fields = {"count": sent, "seconds": round(time.monotonic() - start, 3)}
        if error:
            fields["error"] = error
        emit("flood_sent", conn=gw.number, **fields)

    # ---- the proxy and the tunnel ------------------------------------------
    async def on_client(self, reader, writer):
        try:
            head = await reader.readuntil(b"\r\n\r\n")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError):
            writer.close()
            return
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        if len(parts) != 3 or parts[0] != "CONNECT":
            emit("proxy_refused", line=line)
            writer.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            writer.close()
            return
        self.tunnel_count += 1
        tunnel = self.tunnel_count
        proxy_fault, self.settings["proxy"] = self.settings["proxy"], ""
        if proxy_fault:
            emit("proxy_fault", tunnel=tunnel, action=proxy_fault)
            if proxy_fault == "refuse":
                writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                writer.close()
            else:
                writer.transport.abort()
            return
        quiet = self.settings["quiet"]
        if not quiet:
            emit("connect", tunnel=tunnel, target=parts[1],
                 headers=head.decode("latin-1").split("\r\n", 1)[1].rstrip("\r\n").replace("\r\n", "\n"))
        writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        await writer.drain()
        try:
            await writer.start_tls(self.ctx)
        except (ssl.SSLError, ConnectionError, OSError) as e:
            emit("tls_failed", tunnel=tunnel, message=str(e))
            writer.close()
            return
        sslobj = writer.get_extra_info("ssl_object")
        if not quiet:
            emit("tls", tunnel=tunnel, alpn=(sslobj.selected_alpn_protocol() or "") if sslobj else "")
        try:
            if sslobj is not None and sslobj.selected_alpn_protocol() == "h2":
                await self.serve_h2(tunnel, reader, writer)
            else:
                await self.serve_http(tunnel, reader, writer)
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            if not writer.is_closing():
                writer.close()
            if not quiet:
                emit("tunnel_closed", tunnel=tunnel)

    async def serve_http(self, tunnel, reader, writer):
        while True:
            try:
                head = await reader.readuntil(b"\r\n\r\n")
            except asyncio.IncompleteReadError:
                return
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = (lines[0].split(" ", 2) + ["", ""])[:3]
            headers = []
            for h in lines[1:]:
                if h:
                    k, _, v = h.partition(":")
                    headers.append((k.strip(), v.strip()))
            lower = {k.lower(): v for k, v in headers}
            if lower.get("upgrade", "").lower() == "websocket":
                self.gateway_count += 1
                await Gateway(self, self.gateway_count, reader, writer).run(head)
                return
            body = b""
            if lower.get("expect", "").lower() == "100-continue":
                writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            if "content-length" in lower:
                body = await reader.readexactly(int(lower["content-length"]))
            elif lower.get("transfer-encoding", "").lower() == "chunked":
                while True:
                    size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
                    chunk = await reader.readexactly(size + 2)
                    body += chunk[:-2]
                    if size == 0:
                        break
            waiter = self.waiting_posts.pop(target, None) if method == "POST" else None
            if waiter is not None and not waiter.done():
                waiter.set_result(time.perf_counter_ns())
            if not self.settings["quiet"]:
                emit("rest", tunnel=tunnel, method=method, path=target, headers=header_text(headers),
                     body=body.decode("utf-8", "replace"))
            status, extra, answer, cut = self.answer(method, target, body, lower)
            out = [f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}",
                   "Date: " + email.utils.formatdate(usegmt=True),
                   "Content-Type: application/json",
                   f"Content-Length: {len(answer)}"]
            out += [f"{k}: {v}" for k, v in extra.items()]
            if cut:
                answer = answer[:-cut]
            writer.write(("\r\n".join(out) + "\r\n\r\n").encode("latin-1") + answer)
            await writer.drain()
            if cut:
                return
            if lower.get("connection", "").lower() == "close":
                return

    async def serve_h2(self, tunnel, reader, writer):
        conn = CountingH2Connection(h2.config.H2Configuration(client_side=False, header_encoding=None))
        conn.local_settings = h2.settings.Settings(
            client=False, initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: H2_MAX_STREAMS})
        conn.initiate_connection()
        writer.write(conn.data_to_send())
        streams = {}  # stream id -> [headers, body], being received
        unsent = []  # [stream id, bytes] of answer bodies waiting for flow-control room
        while True:
            data = await reader.read(65536)
            if not data:
                return
            try:
                events = conn.receive_data(data)
            except h2.exceptions.ProtocolError as e:
                emit("h2_error", tunnel=tunnel, message=f"{type(e).__name__}: {e}")
                writer.write(conn.data_to_send())
                return
            for event in events:
                if isinstance(event, h2.events.RequestReceived):
                    if len(streams) >= H2_MAX_STREAMS:
                        # Over the limit announced: refused, never processed.
                        conn.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                        emit("refused", tunnel=tunnel, stream=event.stream_id)
                        continue
                    streams[event.stream_id] = [dict(event.headers), b""]
                elif isinstance(event, h2.events.DataReceived):
                    if event.stream_id in streams:
                        streams[event.stream_id][1] += event.data
                    try:
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    except h2.exceptions.StreamClosedError:
                        pass
                elif isinstance(event, h2.events.StreamEnded) and event.stream_id in streams:
                    fields, body = streams.pop(event.stream_id)
                    method = fields.get(b":method", b"").decode("latin-1")
                    target = fields.get(b":path", b"").decode("latin-1")
                    waiter = self.waiting_posts.pop(target, None) if method == "POST" else None
                    if waiter is not None and not waiter.done():
                        waiter.set_result(time.perf_counter_ns())
                    if not self.settings["quiet"]:
                        emit("rest", tunnel=tunnel, method=method, path=target,
                             headers=header_text((k.decode("latin-1"), v.decode("latin-1"))
                                                 for k, v in fields.items() if not k.startswith(b":")),
                             body=body.decode("utf-8", "replace"))
                    lower = {k.decode("latin-1").lower(): v.decode("latin-1")
                             for k, v in fields.items() if not k.startswith(b":")}
                    status, extra, answer, _ = self.answer(method, target, body, lower)
                    head = [(b":status", str(status).encode()),
                            (b"date", email.utils.formatdate(usegmt=True).encode()),
                            (b"content-type", b"application/json"), (b"content-length", str(len(answer)).encode())]
                    head += [(k.lower().encode(), str(v).encode()) for k, v in extra.items()]
                    conn.send_headers(event.stream_id, head, end_stream=not answer)
                    if answer:
                        unsent.append([event.stream_id, answer])
                elif isinstance(event, h2.events.StreamReset):
                    streams.pop(event.stream_id, None)
                    unsent = [u for u in unsent if u[0] != event.stream_id]
            # Answer bodies as far as flow control lets them go.
            for u in unsent:
                while u[1]:
                    room = min(conn.local_flow_control_window(u[0]), conn.max_outbound_frame_size, len(u[1]))
                    if room <= 0:
                        break
                    conn.send_data(u[0], u[1][:room], end_stream=room == len(u[1]))
                    u[1] = u[1][room:]
            unsent = [u for u in unsent if u[1]]
            writer.write(conn.data_to_send())
            await writer.drain()

    def answer(self, method, path, body, request_headers):
        status, headers, answer = self.default_answer(method, path, body, request_headers)
        queue = self.scripts.get(path)
        cut = 0
        if queue:
            # A scripted answer replaces the status, the extra headers and
            # the body that it names.
            a = queue.pop(0)
            status = a.get("status", status)
            headers = a.get("headers", headers)
            answer = a["body"].encode("latin-1") if "body" in a else answer
            cut = a.get("cut", 0)
        return status, headers, answer, cut

    def default_answer(self, method, path, body, request_headers):
        if method == "GET" and path == "/api/v9/gateway":
            return 200, {}, json.dumps({"url": "wss://gateway.discord.gg"}).encode()
        if method == "GET" and path == "/api/v9/gateway/bot":
            # Only for a bot token, as Discord has it; any non-empty value will do here.
            if not request_headers.get("authorization"):
                return 401, {}, b'{"message": "401: Unauthorized", "code": 0}'
            return 200, {}, json.dumps({"url": "wss://gateway.discord.gg", "shards": self.recommended_shards(),
                                        "session_start_limit": {
                                            "total": 1000, "remaining": 999, "reset_after": 14400000,
                                            "max_concurrency": int(self.settings["max_concurrency"])}}).encode()
        prefix, suffix = "/api/v9/channels/", "/messages"
        if method == "POST" and path.startswith(prefix) and path.endswith(suffix):
            channel = path[len(prefix):-len(suffix)]
            try:
                content = json.loads(body).get("content", "")
            except ValueError:
                return 400, {}, b'{"message": "400: Bad Request", "code": 50109}'
            msg = self.message_object(channel, content, "100000000000000001")
            msg["author"]["bot"] = True
            limits = {"X-RateLimit-Limit": "5", "X-RateLimit-Remaining": "4",
                      "X-RateLimit-Reset": f"{time.time() + 5:.3f}",
                      "X-RateLimit-Reset-After": "5.000", "X-RateLimit-Bucket": "fake" + channel}
            if channel in self.settings["post_limits"]:
                limits = dict(self.settings["post_limits"][channel])
            self.posts_by_channel[channel] = self.posts_by_channel.get(channel, 0) + 1
            return 200, limits, json.dumps(msg).encode()
        return 404, {}, b'{"message": "404: Not Found", "code": 0}'

    # ---- timing runs ----------------------------------------------------
    async def timing_run(self, c):
        loop = asyncio.get_running_loop()
        count = int(c.get("count", 1))
        samples = []
        for i in range(count):
            fut = loop.create_future()
            if c["cmd"] == "reply_run":
                channel = str(int(c["channel_base"]) + i)
                self.waiting_posts[f"/api/v9/channels/{channel}/messages"] = fut
                d = self.message_object(channel, c.get("content", "hey"), c.get("author", "400000000000000001"),
                                        guild=self.guild_of(c))
                gw = self.target(c)
                t0 = time.perf_counter_ns()
                self.dispatch(gw, "MESSAGE_CREATE", d, compress=c.get("zlib", False))
            else:
                self.waiting_op1 = fut
                gw = self.target(c)
                t0 = time.perf_counter_ns()
                gw.send_json({"op": 1, "d": None})
            try:
                t1 = await asyncio.wait_for(fut, 10.0)
            except asyncio.TimeoutError:
                raise RuntimeError(f"no answer to timing message {i}")
            samples.append((t1 - t0) / 1000.0)
            if c.get("gap_ms"):
                await asyncio.sleep(c["gap_ms"] / 1000.0)
        ordered = sorted(samples)

        def rank(q):
            return ordered[min(len(ordered) - 1, max(0, math.ceil(q * len(ordered)) - 1))]
        out = {"count": count, "median_us": round(rank(0.5), 1), "p99_us": round(rank(0.99), 1),
               "min_us": round(ordered[0], 1), "max_us": round(ordered[-1], 1),
               "samples": ",".join(f"{v:.1f}" for v in samples)}
        return self.acted_on(gw, c, **out) if routed(c) else out

    # ---- commands -------------------------------------------------------
    def command(self, c):
        kind = c.get("cmd")
        if kind == "set":
            for k, v in c.items():
                if k in self.settings:
                    self.settings[k] = v
            return {}
        if kind == "rest_script":
            self.scripts.setdefault(c["path"], []).append(c)
            return {}
        if kind == "quit":
            raise SystemExit(0)
        if kind == "event_text":
            # The bytes of a MESSAGE_CREATE as a flood sends it, for benchmarks.
            d = self.message_object(c.get("channel", "500000000000000000"), c.get("content", "hey"),
                                    c.get("author", "400000000000000001"))
            env = {"t": "MESSAGE_CREATE", "s": self.seq + 1, "op": 0, "d": d}
            return {"text": json.dumps(env, separators=(",", ":"))}
        if kind == "stats":
            chans = set(self.sent_by_channel) | set(self.posts_by_channel)
            sent = lambda ch: self.sent_by_channel.get(ch, 0)
            posts = lambda ch: self.posts_by_channel.get(ch, 0)
            out = {"sent": sum(self.sent_by_channel.values()), "posts": sum(self.posts_by_channel.values()),
                   "short": sum(1 for ch in chans if posts(ch) < sent(ch)),
                   "over": sum(1 for ch in chans if posts(ch) > sent(ch)),
                   "gateways": self.gateway_count, "tunnels": self.tunnel_count,
                   "identifies": self.identifies, "too_soon": self.too_soon,
                   "shard_sessions": len(self.shard_sessions)}
            if "channel" in c:
                out["channel_sent"] = sent(c["channel"])
                out["channel_posts"] = posts(c["channel"])
            return out
        gw = self.target(c)
        if kind == "oversize":
            head = '{"t":"MESSAGE_CREATE","s":null,"op":0,"d":{"content":"'
            tail = '"}}'
            text = (head + " " * max(0, int(c["bytes"]) - len(head) - len(tail)) + tail).encode()
            gw.send_message(zlib.compress(text) if c.get("zlib") else text, binary=bool(c.get("zlib")))
            return self.acted_on(gw, c)
        if kind == "flood":
            asyncio.get_running_loop().create_task(self.flood(gw, c))
            return self.acted_on(gw, c)
        if kind == "dispatch":
            return self.acted_on(gw, c, s=self.dispatch(gw, c["t"], c.get("d"), compress=c.get("zlib", False)))
        if kind == "message":
            d = self.message_object(c["channel"], c.get("content", ""),
                                    c.get("author", "400000000000000001"), c.get("components"),
                                    guild=self.guild_of(c))
            return self.acted_on(gw, c, s=self.dispatch(gw, "MESSAGE_CREATE", d, compress=c.get("zlib", False)))
        if kind == "burst":
            for content in c["contents"]:
                self.dispatch(gw, "MESSAGE_CREATE", self.message_object(c["channel"], content,
                                                                        "400000000000000001",
                                                                        guild=self.guild_of(c)))
            return self.acted_on(gw, c)
        if kind == "send":
            if "json" in c:
                gw.send_json(c["json"], compress=c.get("zlib", False), cut=c.get("cut", 0))
            else:
                data = c["text"].encode() if "text" in c else bytes.fromhex(c["hex"])
                if c.get("zlib"):
                    data = zlib.compress(data)
                if c.get("cut"):
                    data = data[:-c["cut"]]
                gw.send_message(data, binary=c.get("binary", False) or c.get("zlib", False))
            return self.acted_on(gw, c)
        if kind == "close":
            gw.close(c.get("code", 1000), c.get("reason", ""))
            return self.acted_on(gw, c)
        if kind == "raw":
            gw.writer.write(bytes.fromhex(c["hex"]))
            return self.acted_on(gw, c)
        if kind == "drop":
            gw.drop()
            return self.acted_on(gw, c)
        raise RuntimeError(f"unknown command {kind!r}")

    async def control(self):
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                return
            if not line.strip():
                continue
            n = None
            try:
                c = json.loads(line)
                n = c.get("n")
                if c.get("cmd") in ("reply_run", "op1_run"):
                    result = await self.timing_run(c)
                else:
                    result = self.command(c)
                emit("done", n=n, **result)
            except SystemExit:
                emit("done", n=n)
                return
            except Exception as e:
                emit("done", n=n, error=f"{type(e).__name__}: {e}")
            # Let queued writes reach the transport before the next command.
            for g in self.gateways:
                if g.open:
                    try:
                        await g.writer.drain()
                    except (ConnectionError, OSError):
                        pass  # dropped or lost; its reader reports it


REASONS = {200: "OK", 201: "Created", 202: "Accepted", 204: "No Content", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 429: "Too Many Requests",
           500: "Internal Server Error", 502: "Bad Gateway", 503: "Service Unavailable"}


async def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--h2", action="store_true", help="offer HTTP/2 for REST, as Discord does")
    args = ap.parse_args()
    if args.h2 and h2 is None:
        sys.exit("--h2 needs python3-h2")
    fake = FakeDiscord(args.cert, args.key, offer_h2=args.h2)
    server = await asyncio.start_server(fake.on_client, "127.0.0.1", args.port, limit=1 << 20,
                                        backlog=4096)
    emit("listening", port=server.sockets[0].getsockname()[1])
    async with server:
        await fake.control()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
