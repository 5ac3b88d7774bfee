#!/usr/bin/env python3
"""Shards in one process: how long the program takes to bring N shards
online, and what they cost it. Starts the fake Discord and the real program
with REPLYBOT_SHARDS=N (the fake allowing --concurrency identifies at a
time), times the start from the program's launch to the first heartbeat of
its last shard, waits --idle seconds, has one message answered on each
shard, waits again, and reads the program's resident memory and threads.
With --shards 0 the program runs unsharded, as a bot of one connection does.

  bench/reliability/shards.py --exe build-rel/replybot --shards 16 --concurrency 1
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def main():
    ap = harness.arg_parser(__doc__)
    ap.add_argument("--shards", type=int, default=16, help="REPLYBOT_SHARDS (0: unset)")
    ap.add_argument("--concurrency", type=int, default=1, help="the fake's max_concurrency")
    ap.add_argument("--idle", type=float, default=10.0, help="seconds idle before each reading")
    args = harness.parse(ap)
    count = max(1, args.shards)

    folder = tempfile.mkdtemp(prefix="shards-ca-")
    ca, cert, key = harness.make_ca(folder)
    fake = harness.Fake(cert, key)
    fake.command(cmd="set", quiet=True, max_concurrency=args.concurrency)
    env = {"REPLYBOT_SHARDS": str(args.shards)} if args.shards > 0 else {}
    failures = []
    t0 = time.monotonic()
    prog = harness.Program(args.exe, fake.port, ca, extra_env=env)
    try:
        # The conn of each shard's accepted identify, then its first beat.
        conns, online = {}, set()
        while len(online) < count:
            ev = fake.wait(lambda e: e.get("ev") in ("identify", "frame"), 30 + 6 * count)
            if ev is None:
                failures.append(f"{len(online)} of {count} shards online")
                break
            if ev["ev"] == "identify" and not ev.get("refused"):
                conns[ev["conn"]] = ev["shard"]
            elif ev["ev"] == "frame" and ev.get("op") == 1 and ev["conn"] in conns:
                online.add(conns[ev["conn"]])
        start_s = time.monotonic() - t0
        time.sleep(args.idle)
        idle = prog.sample()
        idle_split = prog.rss_split()
        for k in range(count):
            guild = str((k << 22) + 7)
            fake.command(cmd="message", guild=guild, channel=str(630000000000000000 + k), content="hey")
        st = fake.await_replies()
        if st["posts"] != count:
            failures.append(f"{st['posts']} replies to {count} messages")
        time.sleep(args.idle)
        after = prog.sample()
        errors = prog.error_lines()
    finally:
        prog.close()
        fake.close()

    mode = f"{args.shards} shards" if args.shards > 0 else "unsharded"
    print(f"{mode}, max_concurrency {args.concurrency}: online in {start_s:.1f} s")
    if idle and idle_split:
        print(f"idle: resident {idle[0]} KiB (own {idle_split[0]} KiB, files {idle_split[1]} KiB), "
              f"threads {idle[1]}, fds {idle[2]}")
    if after:
        print(f"after one reply per shard: resident {after[0]} KiB, threads {after[1]}, fds {after[2]}")
    return harness.finish_report(errors, failures)


if __name__ == "__main__":
    sys.exit(main())
