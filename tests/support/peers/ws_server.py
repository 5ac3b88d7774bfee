#!/usr/bin/python3
"""A WebSocket peer for the client's tests, built on python3-websockets.

Prints its port on the first line of stdout, then serves until killed.
Text commands: "headers" answers the request headers as JSON; "big:N:F"
answers a binary message of N bytes sent in F fragments; "close:CODE:REASON"
closes with that code and reason. Anything else is echoed.
"""
import argparse
import asyncio
import json
import ssl
import sys

import websockets


def pattern(n):
    block = bytes(range(251))
    return (block * (n // len(block) + 1))[:n]


async def handler(ws, path=None):
    async for msg in ws:
        if isinstance(msg, str) and msg == "headers":
            await ws.send(json.dumps([[k, v] for k, v in ws.request_headers.raw_items()] + [["path", ws.path]]))
        elif isinstance(msg, str) and msg.startswith("big:"):
            _, n, f = msg.split(":")
            data, parts = pattern(int(n)), int(f)
            step = -(-len(data) // parts)
            await ws.send([data[i:i + step] for i in range(0, len(data), step)])
        elif isinstance(msg, str) and msg.startswith("close:"):
            _, code, reason = msg.split(":", 2)
            await ws.close(int(code), reason)
        else:
            await ws.send(msg)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, compression=None, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
