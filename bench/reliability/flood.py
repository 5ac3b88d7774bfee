#!/usr/bin/env python3
"""Flood: the fake Discord sends --count MESSAGE_CREATE in about two seconds,
half into one channel whose posts answer Remaining 0 and Reset-After 0.002,
the rest over 500 channels. Samples the program's resident memory, threads
and open file descriptors from /proc every 20 ms and prints their peaks, the
time from the first message to the last reply, and whether every reply came
exactly once. With --h2 the fake serves REST over HTTP/2, as Discord does.

  bench/reliability/flood.py --exe build/replybot --count 20000 [--h2]

A burst: every message into a channel of its own, all sent at once.

  bench/reliability/flood.py --exe build/replybot --count 200 --channels 200 --hot-share 0 --seconds 0 [--h2]
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

HOT = "600000000000000001"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--exe", default=os.path.join(harness.ROOT, "build", "replybot"))
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--heartbeat-ms", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=2.0, help="time over which the messages are spread")
    ap.add_argument("--channels", type=int, default=500, help="channels the messages not on the hot one go to")
    ap.add_argument("--hot-share", type=float, default=0.5, help="share of the messages into the rate-limited channel")
    ap.add_argument("--h2", action="store_true", help="REST over HTTP/2")
    ap.add_argument("--launcher", nargs="+", help="a command that starts the program, e.g. "
                    "tools/windows/wine-run.sh PREFIX for replybot.exe under Wine")
    ap.add_argument("--settle", type=float, default=0,
                    help="seconds to wait after the flood before sampling memory and threads once more")
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)

    folder = tempfile.mkdtemp(prefix="flood-ca-")
    ca, cert, key = harness.make_ca(folder)
    fake = harness.Fake(cert, key, h2=args.h2)
    fake.command(cmd="set", quiet=True, heartbeat_interval=args.heartbeat_ms,
                 post_limits={HOT: {"X-RateLimit-Limit": "1", "X-RateLimit-Remaining": "0",
                                    "X-RateLimit-Reset-After": "0.002", "X-RateLimit-Bucket": "hot"}})
    prog = harness.Program(args.exe, fake.port, ca, launcher=args.launcher)
    ok = True
    try:
        if not fake.wait(lambda e: e.get("ev") == "frame" and e.get("op") == 1, 60):
            print("FAILED: the program did not come online")
            return 1
        sampler = harness.Sampler(prog, 0.02)
        start = time.monotonic()
        fake.command(cmd="flood", count=args.count, seconds=args.seconds, channels=args.channels,
                     hot=HOT if args.hot_share > 0 else "", hot_share=args.hot_share, content="hey")
        sent = fake.wait(lambda e: e.get("ev") == "flood_sent", 300)
        last_posts, last_change = -1, time.monotonic()
        while True:
            st = fake.command(cmd="stats", channel=HOT)
            if st["posts"] >= st["sent"]:
                break
            if st["posts"] != last_posts:
                last_posts, last_change = st["posts"], time.monotonic()
            elif time.monotonic() - last_change > 90:
                break
            time.sleep(0.05)
        elapsed = time.monotonic() - start
        samples = sampler.finish()
        time.sleep(2)
        st = fake.command(cmd="stats", channel=HOT)
        print(f"flood of {args.count}: sent {st['sent']} in {sent and sent.get('seconds')} s"
              f"{' (' + sent['error'] + ')' if sent and 'error' in sent else ''}; replies {st['posts']} "
              f"(hot channel {st['channel_posts']} of {st['channel_sent']}); channels short {st['short']}, "
              f"over {st['over']}; gateway connections {st['gateways']}; tunnels {st['tunnels']}")
        print(f"time from the first message to the last reply: {elapsed:.1f} s")
        if samples:
            print(f"peak resident memory {max(s[1] for s in samples) / 1024:.1f} MiB; "
                  f"peak threads {max(s[2] for s in samples)}; peak open fds {max(s[3] for s in samples)}; "
                  f"at the end {samples[-1][1] / 1024:.1f} MiB, {samples[-1][2]} threads")
        ok = (st["posts"] == args.count and st["sent"] == args.count and not st["short"]
              and not st["over"] and prog.proc.poll() is None)
        if args.settle > 0:
            time.sleep(args.settle)
            after = prog.sample()
            if after:
                print(f"{args.settle:g} s after the flood: {after[0] / 1024:.1f} MiB resident, {after[1]} threads, "
                      f"{after[2]} open fds")
        errors = prog.error_lines()
        print(f"client error lines: {len(errors)}")
        for l in errors[:5]:
            print("  " + l)
    finally:
        prog.close()
        fake.close()
    if not ok:
        print("FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
