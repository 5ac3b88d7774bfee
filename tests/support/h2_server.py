#!/usr/bin/python3
"""An HTTP/2 server over TLS for the REST tests and benchmarks, on 127.0.0.1.

ALPN offers "h2" alone, so a client that cannot speak HTTP/2 gets no answer.
The test program scripts every answer through this process's standard
streams (h2_server.cpp is its other half). Lines written to standard output:

    listening <port>
    conn <n>            connection n (counted from 1) has finished its TLS handshake
    req <id> <conn> <method> <path> <headers> <body>
    refused <conn> <stream>   a stream over the limit was refused (RST_STREAM REFUSED_STREAM)

    synced <n>          answers "sync <n>": every line written before it is out

Lines read from standard input:

    resp <id> <status> <gzip 0|1> <headers> <body>
    sync <n>

Fields after the numbers are bytes in hex ("-" when empty); <headers> holds "name: value\\r\\n"
lines (no pseudo-headers). With gzip 1 the body is compressed here and sent
with "content-encoding: gzip". The process ends when standard input closes.

Usage: h2_server.py --cert CERT.pem --key KEY.pem [--max-streams N] [--settings-delay-ms MS]
                    [--answer STATUS HEADERS BODY] [--answer-delay-ms LO HI]
                    [--goaway-after N] [--shut-idle-ms MS] [--drop-idle-ms MS]

It behaves as production servers do: its SETTINGS go out at once (unless
delayed, below) announcing --max-streams concurrent streams (default 100, as
python3-h2 and most servers), and a stream beyond that limit is refused with
RST_STREAM REFUSED_STREAM, unprocessed (no "req" line).

--answer gives every request that answer by itself, without asking (for
benchmarks and bursts: the requests are still written out); with
--answer-delay-ms each answer waits a random time between LO and HI ms, so
answers come out of order.

--goaway-after N: after a connection's Nth request, the server sends GOAWAY
(NO_ERROR) naming that request's stream as the last it will process, answers
what it has, then closes the connection; streams above it are not processed.

--shut-idle-ms MS: a connection idle for MS ms gets a GOAWAY naming the last
stream the server processed and is then closed, as servers shut idle
connections between requests; requests that cross the GOAWAY are not
processed.

--drop-idle-ms MS: a connection idle for MS ms is closed without a word
(TCP only), as a load balancer dropping idle connections does.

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
import ssl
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
    over, as production servers do."""

    @property
    def open_inbound_streams(self):
        return 0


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
        self.closed = False
        self.window_opened = asyncio.Event()

    def flush(self):
        if self.closed:
            return
        data = self.h2.data_to_send()
        if data:
            self.writer.write(data)

    def goaway(self, last_stream):
        """Sends GOAWAY naming last_stream, outside python3-h2's state
        machine, which would refuse to answer the streams still open."""
        self.last_stream = last_stream
        frame = hyperframe.frame.GoAwayFrame(0)
        frame.last_stream_id = last_stream
        frame.error_code = 0
        self.flush()
        self.writer.write(frame.serialize())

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
                 drop_idle):
        self.max_streams = max_streams
        self.settings_delay = settings_delay
        self.answer = answer  # (status, gzip, headers, body), or None to ask
        self.answer_delay = answer_delay  # (lo, hi) seconds
        self.goaway_after = goaway_after
        self.shut_idle = shut_idle  # seconds, or 0
        self.drop_idle = drop_idle  # seconds, or 0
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
        emit(f"conn {conn.number}")
        await asyncio.sleep(self.settings_delay)
        conn.h2.initiate_connection()
        conn.flush()
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                for event in conn.h2.receive_data(data):
                    self.on_event(conn, event)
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
                return  # after GOAWAY: not processed, the client knows
            if len(conn.open) >= conn.max_streams:
                conn.h2.reset_stream(event.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                emit(f"refused {conn.number} {event.stream_id}")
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
            if self.goaway_after and conn.requests == self.goaway_after:
                conn.goaway(event.stream_id)
            self.requests += 1
            self.pending[self.requests] = (conn, event.stream_id)
            fields = dict(headers)
            block = b"".join(name + b": " + value + b"\r\n"
                             for name, value in headers if not name.startswith(b":"))
            emit(f"req {self.requests} {conn.number} {hexed(fields.get(b':method', b''))} "
                 f"{hexed(fields.get(b':path', b''))} {hexed(block)} {hexed(body)}")
            if self.answer:
                asyncio.ensure_future(self.respond(self.requests, *self.answer))
        elif isinstance(event, h2.events.StreamReset):
            conn.streams.pop(event.stream_id, None)
            conn.open.discard(event.stream_id)
            conn.window_opened.set()  # a sender on that stream finds it closed
        elif isinstance(event, h2.events.WindowUpdated):
            conn.window_opened.set()

    async def respond(self, request_id, status, compress, headers, body):
        conn, stream_id = self.pending.pop(request_id)
        if self.answer_delay[1] > 0:
            await asyncio.sleep(random.uniform(*self.answer_delay))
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
                    args.goaway_after, args.shut_idle_ms / 1000, args.drop_idle_ms / 1000)
    listener = await asyncio.start_server(server.serve, "127.0.0.1", 0, ssl=context, backlog=1024)
    emit(f"listening {listener.sockets[0].getsockname()[1]}")

    stop = asyncio.Event()
    threading.Thread(target=read_answers, args=(asyncio.get_running_loop(), server, stop),
                     daemon=True).start()
    await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
