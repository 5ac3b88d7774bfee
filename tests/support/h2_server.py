#!/usr/bin/python3
"""An HTTP/2 server over TLS for the REST tests and benchmarks, on 127.0.0.1.

ALPN offers "h2" alone, so a client that cannot speak HTTP/2 gets no answer.
The test program scripts every answer through this process's standard
streams (h2_server.cpp is its other half). Lines written to standard output:

    listening <port>
    conn <n>            connection n (counted from 1) has finished its TLS handshake
    req <id> <conn> <method> <path> <headers> <body>
    refused <conn> <stream>   a stream was refused, unprocessed (RST_STREAM REFUSED_STREAM)
    ping <conn>         a PING (not an acknowledgement) arrived on connection conn
    reset <conn>        connection conn was reset (--reset-after)

    synced <n>          answers "sync <n>": every line written before it is out

Lines read from standard input:

    resp <id> <status> <gzip 0|1> <headers> <body>
    sync <n>

Fields after the numbers are bytes in hex ("-" when empty); <headers> holds "name: value\\r\\n"
lines (no pseudo-headers). With gzip 1 the body is compressed here and sent
with "content-encoding: gzip". The process ends when standard input closes.

Usage: h2_server.py --cert CERT.pem --key KEY.pem [--max-streams N] [--settings-delay-ms MS]
                    [--answer STATUS HEADERS BODY] [--answer-delay-ms LO HI]
                    [--goaway-after N] [--goaway-refuse-after N]
                    [--shut-idle-ms MS] [--drop-idle-ms MS]
                    [--silent-first-on-conn K] [--silent-conn K] [--reset-after N]
                    [--lower-streams-after N --lower-streams-to M] [--ping-delay-ms MS]

It behaves as production servers do: its SETTINGS go out at once (unless
delayed, below) announcing --max-streams concurrent streams (default 100, as
python3-h2 and most servers), and a stream beyond that limit is refused with
RST_STREAM REFUSED_STREAM, unprocessed (no "req" line).

--answer gives every request that answer by itself, without asking (for
benchmarks and bursts: the requests are still written out); with
--answer-delay-ms each answer waits a random time between LO and HI ms, so
answers come out of order.

--goaway-after N: after a connection's Nth request, the server sends GOAWAY
(NO_ERROR) naming the highest stream it has processed (the Nth request's,
unless requests ended out of order) as the last it will process, answers
what it has, then closes the connection; streams above it, also those begun
before the GOAWAY, are not processed and get no answer.

--goaway-refuse-after N: the same GOAWAY, but every stream above the last one
named, begun before the GOAWAY or arriving after it, is refused with
RST_STREAM REFUSED_STREAM (a "refused" line each), as nghttp2-based servers
do, instead of being ignored. The last stream named is the highest the
server has processed, which is the Nth request's unless requests ended out
of order.

--shut-idle-ms MS: a connection idle for MS ms gets a GOAWAY naming the last
stream the server processed and is then closed, as servers shut idle
connections between requests; requests that cross the GOAWAY are not
processed.

--drop-idle-ms MS: a connection idle for MS ms is closed without a word
(TCP only), as a load balancer dropping idle connections does.

--silent-first-on-conn K: the first request on connection K (counted from 1)
is taken (its "req" line is written) and never answered; the rest of that
connection works as usual, later streams answered and PINGs acknowledged.

--silent-conn K: connection K stalls. Its SETTINGS go out as usual, then
nothing more is sent on it at all: no answers, no SETTINGS or PING
acknowledgements, no WINDOW_UPDATE, no refusals (so no "refused" lines
either). It keeps reading and writes "req" lines for the requests it takes,
and the TCP connection stays open.

--reset-after N: once the Nth request over all connections has been taken
(its "req" line written), that request's TCP connection is reset at once
(SO_LINGER 0, then closed: the client reads a TCP reset, not a TLS close),
nothing still open on it answered, and a "reset" line is written. Later
connections are served as usual.

--lower-streams-after N --lower-streams-to M: after a connection's Nth
request the server sends new SETTINGS with MAX_CONCURRENT_STREAMS M and
enforces M on that connection from then on, refusing a stream beyond M open
ones as above; streams the client sent before it read the new SETTINGS may
be refused.

--ping-delay-ms MS: a PING's acknowledgement goes out MS ms after the PING
arrived, as from a server too busy to answer; nothing else is delayed.

After a GOAWAY the server keeps reading for a moment before it closes, so
that the client is not reset before it has read the GOAWAY.

--settings-delay-ms holds the server's SETTINGS (and everything after them)
back for that long after each TLS handshake, as a network's round trip does:
a client learns that the server speaks h2 during the handshake, but its
SETTINGS, the stream limit among them, only arrive later.
"""

import argparse
import asyncio
import gzip
import random
import socket
import ssl
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hyperframe.frame


def hexed(data):
    return data.hex() or "-"  # a field is never empty, so lines split cleanly


def unhexed(field):
    return b"" if field == b"-" else bytes.fromhex(field.decode())


EMIT_LOCK = threading.Lock()  # the event loop and the input reader both write lines


def emit(line):
    with EMIT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class CountingH2Connection(h2.connection.H2Connection):
    """python3-h2 ends the whole connection with PROTOCOL_ERROR on a stream
    over its limit; the server counts streams itself and refuses the one
    over, as production servers do.

    python3-h2 also acknowledges a PING by itself, queueing the ACK with
    whatever goes out next; with hold_ping_acks it is left out, for the
    server to send when it chooses."""

    hold_ping_acks = False

    @property
    def open_inbound_streams(self):
        return 0

    def _receive_ping_frame(self, frame):
        frames, events = super()._receive_ping_frame(frame)
        if self.hold_ping_acks:
            frames = []  # the acknowledgement is the only frame it queues
        return frames, events


class Connection:
    def __init__(self, number, writer, max_streams):
        self.number = number
        self.writer = writer
        self.max_streams = max_streams
        self.h2 = CountingH2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.h2.local_settings = h2.settings.Settings(
            client=False,
            initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: max_streams})
        self.streams = {}  # stream id -> [headers, body], being received
        self.open = set()  # streams accepted and not yet answered in full
        self.requests = 0  # requests accepted on this connection
        self.last_stream = None  # set by a GOAWAY: streams above it are dropped
        self.refuse_above = False  # streams above last_stream are refused, not dropped
        self.highest_processed = 0  # the highest stream whose request was taken
        self.unanswered = set()  # streams taken that are never answered
        self.silent = False  # nothing more goes out (--silent-conn)
        self.reset = False  # the TCP connection was reset (--reset-after)
        self.closed = False
        self.window_opened = asyncio.Event()

    def flush(self):
        if self.closed:
            return
        data = self.h2.data_to_send()  # taken even when silent, so it does not pile up
        if data and not self.silent:
            self.writer.write(data)

    def write_frame(self, frame):
        """Writes a frame built here, after what python3-h2 has queued."""
        self.flush()
        if not self.closed and not self.silent:
            self.writer.write(frame.serialize())

    def goaway(self, last_stream):
        """Sends GOAWAY naming last_stream, outside python3-h2's state
        machine, which would refuse to answer the streams still open."""
        self.last_stream = last_stream
        frame = hyperframe.frame.GoAwayFrame(0)
        frame.last_stream_id = last_stream
        frame.error_code = 0
        self.write_frame(frame)

    def refuse(self, stream_id):
        """Resets a stream unprocessed, as a server does with one it will
        not take; a silent connection sends nothing, so it says nothing."""
        self.h2.reset_stream(stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
        self.streams.pop(stream_id, None)
        self.open.discard(stream_id)
        if not self.silent:
            emit(f"refused {self.number} {stream_id}")

    async def ack_ping_later(self, data, delay):
        await asyncio.sleep(delay)
        frame = hyperframe.frame.PingFrame(0)
        frame.flags.add("ACK")
        frame.opaque_data = data
        self.write_frame(frame)

    def reset_tcp(self):
        """Resets the TCP connection at once: with SO_LINGER 0 the close
        sends RST, and abort() skips the TLS close_notify and drops what
        was still to be written."""
        self.reset = True
        self.closed = True
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.writer.transport.abort()

    def close(self):
        if not self.closed:
            self.flush()
            self.closed = True
            self.writer.close()

    async def close_after_goaway(self):
        await asyncio.sleep(0.2)
        self.close()


class Server:
    def __init__(self, max_streams, settings_delay, answer, answer_delay, goaway_after, shut_idle,
                 drop_idle, goaway_refuse_after=0, silent_first_on_conn=0, silent_conn=0,
                 reset_after=0, lower_streams_after=0, lower_streams_to=0, ping_delay=0):
        self.max_streams = max_streams
        self.settings_delay = settings_delay
        self.answer = answer  # (status, gzip, headers, body), or None to ask
        self.answer_delay = answer_delay  # (lo, hi) seconds
        self.goaway_after = goaway_after
        self.shut_idle = shut_idle  # seconds, or 0
        self.drop_idle = drop_idle  # seconds, or 0
        self.goaway_refuse_after = goaway_refuse_after
        self.silent_first_on_conn = silent_first_on_conn  # connection number, or 0
        self.silent_conn = silent_conn  # connection number, or 0
        self.reset_after = reset_after  # counted over all connections, or 0
        self.lower_streams_after = lower_streams_after
        self.lower_streams_to = lower_streams_to
        self.ping_delay = ping_delay  # seconds, or 0
        self.idle_ended = False  # a connection has been ended for being idle
        self.connections = 0
        self.requests = 0
        self.pending = {}  # request id -> (Connection, stream id)

    async def serve(self, reader, writer):
        tls = writer.get_extra_info("ssl_object")
        if tls is None or tls.selected_alpn_protocol() != "h2":
            writer.close()
            return
        self.connections += 1
        conn = Connection(self.connections, writer, self.max_streams)
        conn.h2.hold_ping_acks = self.ping_delay > 0
        emit(f"conn {conn.number}")
        await asyncio.sleep(self.settings_delay)
        conn.h2.initiate_connection()
        conn.flush()
        conn.silent = conn.number == self.silent_conn  # its SETTINGS are out: from now on, nothing
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                for event in conn.h2.receive_data(data):
                    self.on_event(conn, event)
                    if conn.reset:
                        break  # what followed on the connection is never taken
                if conn.reset:
                    break
                conn.flush()
                await writer.drain()
        except (ConnectionError, ssl.SSLError, h2.exceptions.ProtocolError):
            pass
        finally:
            conn.window_opened.set()  # senders waiting for room give up
            writer.close()

    def on_event(self, conn, event):
        if isinstance(event, h2.events.RequestReceived):
            if conn.last_stream is not None and event.stream_id > conn.last_stream:
                if conn.refuse_above:
                    conn.refuse(event.stream_id)
                return  # after GOAWAY: not processed, the client knows
            if len(conn.open) >= conn.max_streams:
                conn.refuse(event.stream_id)
                return
            conn.open.add(event.stream_id)
            conn.streams[event.stream_id] = [event.headers, b""]
        elif isinstance(event, h2.events.DataReceived):
            if event.stream_id in conn.streams:
                conn.streams[event.stream_id][1] += event.data
            try:
                conn.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            except h2.exceptions.StreamClosedError:
                pass  # data of a stream refused or dropped
        elif isinstance(event, h2.events.StreamEnded):
            if event.stream_id not in conn.streams:
                return  # refused, or dropped after GOAWAY
            headers, body = conn.streams.pop(event.stream_id)
            conn.requests += 1
            conn.highest_processed = max(conn.highest_processed, event.stream_id)
            if self.goaway_after and conn.requests == self.goaway_after:
                # The last stream named is the highest processed (requests
                # may end out of order); streams begun above it are dropped
                # unprocessed, as the GOAWAY tells the client.
                conn.goaway(conn.highest_processed)
                for above in [s for s in conn.streams if s > conn.highest_processed]:
                    conn.streams.pop(above)
                    conn.open.discard(above)
            elif (self.goaway_refuse_after and conn.requests == self.goaway_refuse_after
                  and conn.last_stream is None):
                conn.goaway(conn.highest_processed)
                conn.refuse_above = True
                # Streams begun above it are not taken either: refused now,
                # before their requests end.
                for stream_id in [s for s in conn.streams if s > conn.last_stream]:
                    conn.refuse(stream_id)
            if self.lower_streams_after and conn.requests == self.lower_streams_after:
                conn.max_streams = self.lower_streams_to
                conn.h2.update_settings(
                    {h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.lower_streams_to})
            if conn.number == self.silent_first_on_conn and conn.requests == 1:
                conn.unanswered.add(event.stream_id)
            self.requests += 1
            self.pending[self.requests] = (conn, event.stream_id)
            fields = dict(headers)
            block = b"".join(name + b": " + value + b"\r\n"
                             for name, value in headers if not name.startswith(b":"))
            emit(f"req {self.requests} {conn.number} {hexed(fields.get(b':method', b''))} "
                 f"{hexed(fields.get(b':path', b''))} {hexed(block)} {hexed(body)}")
            if self.reset_after and self.requests == self.reset_after:
                conn.reset_tcp()
                emit(f"reset {conn.number}")
            elif self.answer:
                asyncio.ensure_future(self.respond(self.requests, *self.answer))
        elif isinstance(event, h2.events.StreamReset):
            conn.streams.pop(event.stream_id, None)
            conn.open.discard(event.stream_id)
            conn.window_opened.set()  # a sender on that stream finds it closed
        elif isinstance(event, h2.events.WindowUpdated):
            conn.window_opened.set()
        elif isinstance(event, h2.events.PingReceived):
            emit(f"ping {conn.number}")
            if self.ping_delay > 0:
                asyncio.ensure_future(conn.ack_ping_later(event.ping_data, self.ping_delay))

    async def respond(self, request_id, status, compress, headers, body):
        conn, stream_id = self.pending.pop(request_id)
        if self.answer_delay[1] > 0:
            await asyncio.sleep(random.uniform(*self.answer_delay))
        if conn.reset or conn.silent or stream_id in conn.unanswered:
            return  # never answered: the stream stays open, or went with the connection
        if compress:
            body = gzip.compress(body)
        fields = [(b":status", str(status).encode())]
        for line in headers.split(b"\r\n"):
            if line:
                name, _, value = line.partition(b":")
                fields.append((name.strip().lower(), value.strip()))
        if compress:
            fields.append((b"content-encoding", b"gzip"))
        fields.append((b"content-length", str(len(body)).encode()))
        try:
            conn.h2.send_headers(stream_id, fields, end_stream=not body)
            conn.flush()
            while body:
                room = min(conn.h2.local_flow_control_window(stream_id),
                           conn.h2.max_outbound_frame_size, len(body))
                if room <= 0:
                    conn.window_opened.clear()
                    await conn.window_opened.wait()
                    continue
                conn.h2.send_data(stream_id, body[:room], end_stream=room == len(body))
                body = body[room:]
                conn.flush()
            await conn.writer.drain()
        except (ConnectionError, h2.exceptions.ProtocolError):
            pass  # the client reset the stream or went away
        conn.open.discard(stream_id)
        if conn.open or conn.closed:
            return
        if conn.last_stream is not None:
            asyncio.ensure_future(conn.close_after_goaway())
        elif (self.shut_idle > 0 or self.drop_idle > 0) and not self.idle_ended:
            asyncio.ensure_future(self.end_if_idle(conn, conn.requests))

    async def end_if_idle(self, conn, requests):
        """Ends the first connection found idle for the time given; later
        ones are kept. A server cannot tell an idle connection from one whose
        next requests it has not read yet, so a drop while a client is busy
        loses what was on the way; ending one connection, once, and saying so
        ("ended N") lets a test end it before its burst begins."""
        await asyncio.sleep(self.shut_idle or self.drop_idle)
        if (self.idle_ended or conn.open or conn.requests != requests or conn.closed
                or conn.last_stream is not None):
            return
        self.idle_ended = True
        if self.shut_idle:
            conn.goaway(conn.h2.highest_inbound_stream_id)
            await conn.close_after_goaway()
        else:
            conn.close()
        # The close (TLS close_notify; the socket itself waits for the peer's
        # answer) is written at once; the event loop's next turn has sent it.
        await asyncio.sleep(0.01)
        emit(f"ended {conn.number}")


def read_answers(loop, server, stop):
    for line in sys.stdin.buffer:
        parts = line.split()
        if len(parts) == 6 and parts[0] == b"resp":
            args = (int(parts[1]), int(parts[2]), parts[3] == b"1",
                    unhexed(parts[4]), unhexed(parts[5]))
            loop.call_soon_threadsafe(lambda a=args: asyncio.ensure_future(server.respond(*a)))
        elif len(parts) == 2 and parts[0] == b"sync":
            # A "req" line is written before its answer goes out, so once
            # the client has seen an answer, this line follows its request's.
            emit(f"synced {int(parts[1])}")
    loop.call_soon_threadsafe(stop.set)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--max-streams", type=int, default=100)
    parser.add_argument("--settings-delay-ms", type=int, default=0)
    parser.add_argument("--answer", nargs=3, metavar=("STATUS", "HEADERS", "BODY"))
    parser.add_argument("--answer-delay-ms", nargs=2, type=float, default=[0, 0], metavar=("LO", "HI"))
    parser.add_argument("--goaway-after", type=int, default=0)
    parser.add_argument("--shut-idle-ms", type=int, default=0)
    parser.add_argument("--drop-idle-ms", type=int, default=0)
    parser.add_argument("--goaway-refuse-after", type=int, default=0)
    parser.add_argument("--silent-first-on-conn", type=int, default=0)
    parser.add_argument("--silent-conn", type=int, default=0)
    parser.add_argument("--reset-after", type=int, default=0)
    parser.add_argument("--lower-streams-after", type=int, default=0)
    parser.add_argument("--lower-streams-to", type=int, default=0)
    parser.add_argument("--ping-delay-ms", type=int, default=0)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    answer = None
    if args.answer:
        status, headers, body = args.answer
        answer = (int(status), False, unhexed(headers.encode()), unhexed(body.encode()))
    server = Server(args.max_streams, args.settings_delay_ms / 1000, answer,
                    (args.answer_delay_ms[0] / 1000, args.answer_delay_ms[1] / 1000),
                    args.goaway_after, args.shut_idle_ms / 1000, args.drop_idle_ms / 1000,
                    args.goaway_refuse_after, args.silent_first_on_conn, args.silent_conn,
                    args.reset_after, args.lower_streams_after, args.lower_streams_to,
                    args.ping_delay_ms / 1000)
    listener = await asyncio.start_server(server.serve, "127.0.0.1", 0, ssl=context, backlog=1024)
    emit(f"listening {listener.sockets[0].getsockname()[1]}")

    stop = asyncio.Event()
    threading.Thread(target=read_answers, args=(asyncio.get_running_loop(), server, stop),
                     daemon=True).start()
    await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
