#!/usr/bin/python3
"""An HTTP/2 server over TLS for the REST tests and benchmarks, on 127.0.0.1.

ALPN offers "h2" alone, so a client that cannot speak HTTP/2 gets no answer.
The test program scripts every answer through this process's standard
streams (h2_server.cpp is its other half). Lines written to standard output:

    listening <port>
    conn <n>            connection n (counted from 1) has finished its TLS handshake
    req <id> <conn> <method> <path> <headers> <body>

Lines read from standard input:

    resp <id> <status> <gzip 0|1> <headers> <body>

Fields after the numbers are bytes in hex ("-" when empty); <headers> holds "name: value\\r\\n"
lines (no pseudo-headers). With gzip 1 the body is compressed here and sent
with "content-encoding: gzip". The process ends when standard input closes.

Usage: h2_server.py --cert CERT.pem --key KEY.pem [--max-streams N] [--settings-delay-ms MS]
                    [--answer STATUS HEADERS BODY]

--answer gives every request that answer at once, without asking (for
benchmarks: the requests are still written out).

--settings-delay-ms holds the server's SETTINGS (and everything after them)
back for that long after each TLS handshake, as a network's round trip does:
a client learns that the server speaks h2 during the handshake, but its
SETTINGS, the stream limit among them, only arrive later.
"""

import argparse
import asyncio
import gzip
import ssl
import sys
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings


def hexed(data):
    return data.hex() or "-"  # a field is never empty, so lines split cleanly


def unhexed(field):
    return b"" if field == b"-" else bytes.fromhex(field.decode())


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Connection:
    def __init__(self, number, writer, max_streams):
        self.number = number
        self.writer = writer
        self.h2 = h2.connection.H2Connection(
            h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.h2.local_settings = h2.settings.Settings(
            client=False,
            initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: max_streams})
        self.streams = {}  # stream id -> [headers, body]
        self.window_opened = asyncio.Event()

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.writer.write(data)


class Server:
    def __init__(self, max_streams, settings_delay, answer):
        self.max_streams = max_streams
        self.settings_delay = settings_delay
        self.answer = answer  # (status, gzip, headers, body), or None to ask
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
            conn.streams[event.stream_id] = [event.headers, b""]
        elif isinstance(event, h2.events.DataReceived):
            if event.stream_id in conn.streams:
                conn.streams[event.stream_id][1] += event.data
            conn.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            headers, body = conn.streams.pop(event.stream_id, ([], b""))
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
            conn.window_opened.set()  # a sender on that stream finds it closed
        elif isinstance(event, h2.events.WindowUpdated):
            conn.window_opened.set()

    async def respond(self, request_id, status, compress, headers, body):
        conn, stream_id = self.pending.pop(request_id)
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


def read_answers(loop, server, stop):
    for line in sys.stdin.buffer:
        parts = line.split()
        if len(parts) == 6 and parts[0] == b"resp":
            args = (int(parts[1]), int(parts[2]), parts[3] == b"1",
                    unhexed(parts[4]), unhexed(parts[5]))
            loop.call_soon_threadsafe(lambda a=args: asyncio.ensure_future(server.respond(*a)))
    loop.call_soon_threadsafe(stop.set)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--max-streams", type=int, default=1000)
    parser.add_argument("--settings-delay-ms", type=int, default=0)
    parser.add_argument("--answer", nargs=3, metavar=("STATUS", "HEADERS", "BODY"))
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])
    answer = None
    if args.answer:
        status, headers, body = args.answer
        answer = (int(status), False, unhexed(headers.encode()), unhexed(body.encode()))
    server = Server(args.max_streams, args.settings_delay_ms / 1000, answer)
    listener = await asyncio.start_server(server.serve, "127.0.0.1", 0, ssl=context, backlog=1024)
    emit(f"listening {listener.sockets[0].getsockname()[1]}")

    stop = asyncio.Event()
    threading.Thread(target=read_answers, args=(asyncio.get_running_loop(), server, stop),
                     daemon=True).start()
    await stop.wait()


if __name__ == "__main__":
    asyncio.run(main())
