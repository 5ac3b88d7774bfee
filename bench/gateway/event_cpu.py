#!/usr/bin/env python3
"""CPU per gateway event of the whole program: the fake Discord sends --count
MESSAGE_CREATE of about 1.6 KB through TLS, half of them zlib-compressed,
none needing a reply; the program's CPU time (all its threads, user and
system, from /proc) from just before the first event to the reply to one
last message ("hey", answered after every event before it has been read) is
divided by the count. Then the bound: BM_BoundInflateAndScan of
gateway_handle_bench, inflating and scanning the very event the fake sent,
and the ratio of the two.

  bench/gateway/event_cpu.py --exe build-bench/replybot --count 20000
"""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "reliability"))
import harness  # noqa: E402

# About 1.1 KB of text with no word the bot answers.
CONTENT = ("lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut "
           "labore et dolore magna aliqua. ") * 10
CHANNEL = "500000000000000000"
LAST_CHANNEL = "700000000000000001"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def bound_us(bench, event_text):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        f.write(event_text)
    try:
        out = subprocess.run([bench, "--benchmark_filter=BM_BoundInflateAndScan$", "--benchmark_format=json",
                              "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true"],
                             env={**os.environ, "EVENT_BOUND_FILE": f.name}, check=True,
                             capture_output=True, text=True).stdout
    finally:
        os.unlink(f.name)
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            # Per iteration: one text event and one compressed event.
            scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
            return b["cpu_time"] * scale / 2
    return None


def main():
    ap = harness.arg_parser(__doc__)
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--seconds", type=float, default=4.0, help="how long the fake takes to send them")
    ap.add_argument("--bench", help="gateway_handle_bench (default: the one in the program's build folder)")
    args = harness.parse(ap)
    bench = args.bench or os.path.join(os.path.dirname(args.exe), "bench", "gateway", "gateway_handle_bench")

    folder = tempfile.mkdtemp(prefix="event-cpu-ca-")
    ca, cert, key = harness.make_ca(folder)
    fake = harness.Fake(cert, key)
    fake.command(cmd="set", quiet=True, heartbeat_interval=45000)
    prog = harness.Program(args.exe, fake.port, ca)
    try:
        if not fake.wait(lambda e: e.get("ev") == "frame" and e.get("op") == 2, 60):
            print("FAILED: the program did not come online")
            return 1
        time.sleep(1)  # the opening's own work is over
        before = cpu_seconds(prog.pid)
        start = time.monotonic()
        fake.command(cmd="flood", count=args.count, seconds=args.seconds, channels=1, hot=CHANNEL, hot_share=1.0,
                     zlib_share=0.5, content=CONTENT)
        sent = fake.wait(lambda e: e.get("ev") == "flood_sent", 600)
        if not sent or sent.get("count") != args.count:
            print(f"FAILED: the fake sent {sent}")
            return 1
        fake.command(cmd="message", channel=LAST_CHANNEL, content="hey")
        end = time.monotonic() + 120
        while fake.command(cmd="stats", channel=LAST_CHANNEL)["channel_posts"] < 1:
            if time.monotonic() > end:
                print("FAILED: the last message got no reply")
                return 1
            time.sleep(0.005)
        used = cpu_seconds(prog.pid) - before
        elapsed = time.monotonic() - start
        stats = fake.command(cmd="stats", channel=CHANNEL)
        errors = prog.error_lines()
        event = fake.command(cmd="event_text", channel=CHANNEL, content=CONTENT)["text"]
    finally:
        prog.close()
        fake.close()

    per_event = used / args.count * 1e6
    print(f"{args.count} events of {len(event)} bytes (half zlib) in {elapsed:.2f} s; "
          f"replies to them {stats['channel_posts']} (none expected); client error lines {len(errors)}")
    print(f"program CPU {used:.3f} s: {per_event:.1f} us per event")
    bound = bound_us(bench, event) if os.path.exists(bench) else None
    if bound:
        print(f"bound (inflate the compressed half, one bare scan of every event): {bound:.2f} us per event; "
              f"program / bound = {per_event / bound:.1f}")
    else:
        print(f"no bound: {bench} not found (build with -DREPLYBOT_BENCH=ON)")
    return 0 if stats["channel_posts"] == 0 and not errors else 1


if __name__ == "__main__":
    sys.exit(main())
