#!/usr/bin/env python3
"""Resume check: --cycles times in a row, the fake Discord sends a few
messages, waits for their replies, then ends the connection in one of
several ways (a TCP drop, an invalid frame, a close 4000 or 1001 from
Discord, op 7). After each fault the program must come back exactly once,
on the next connection, with a resume that carries the sequence of the last
event it had processed (never an older one); none of its connections may be
closed by the program itself other than in answer to the fault; and every
message is answered exactly once. Heartbeats run every second, acknowledged,
so the heartbeat sender is busy across every reconnection.

  bench/reliability/resume_check.py --exe build/replybot --cycles 300
"""
import json
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

FAULTS = {
    "drop": {"cmd": "drop"},
    "invalid frame": {"cmd": "raw", "hex": "ff7f000167617262616765"},
    "close 4000": {"cmd": "close", "code": 4000, "reason": "unknown error"},
    "close 1001": {"cmd": "close", "code": 1001, "reason": "going away"},
    "op 7": {"cmd": "send", "json": {"t": None, "s": None, "op": 7, "d": None}},
}


class Watch:
    """Every event of the fake, in order, kept for the checks."""

    def __init__(self, fake):
        self.fake = fake
        self.seen = []

    def until(self, match, timeout):
        ev = self.fake.wait(lambda e: self.seen.append(e) or match(e), timeout)
        return ev


def main():
    ap = harness.arg_parser(__doc__)
    ap.add_argument("--cycles", type=int, default=300)
    ap.add_argument("--messages", type=int, default=3, help="messages per connection")
    ap.add_argument("--seed", type=int, default=1)
    args = harness.parse(ap)
    rnd = random.Random(args.seed)

    folder = tempfile.mkdtemp(prefix="resume-ca-")
    ca, cert, key = harness.make_ca(folder)
    fake = harness.Fake(cert, key)
    fake.command(cmd="set", heartbeat_interval=1000, close_wait=0.2)
    prog = harness.Program(args.exe, fake.port, ca)
    watch = Watch(fake)
    failures = []
    counts = {name: 0 for name in FAULTS}
    channel = 900000000000000000
    last_answered = 0
    conn = 1
    try:
        if not watch.until(lambda e: e.get("ev") == "frame" and e.get("conn") == 1 and e.get("op") == 1, 60):
            failures.append("the program did not come online")
            return harness.finish_report(prog.error_lines(), failures)
        for cycle in range(args.cycles):
            for _ in range(args.messages):
                channel += 1
                done = fake.command(cmd="message", channel=str(channel), content="hey")
                if done.get("conn") != conn:
                    failures.append(f"cycle {cycle}: message went to connection {done.get('conn')}, not {conn}")
                s = done["s"]
                end = time.monotonic() + 30
                while fake.command(cmd="stats", channel=str(channel))["channel_posts"] < 1:
                    if time.monotonic() > end:
                        failures.append(f"cycle {cycle}: no reply on channel {channel}")
                        break
                    time.sleep(0.01)
                else:
                    last_answered = s
            name = rnd.choice(sorted(FAULTS))
            counts[name] += 1
            fake.command(**FAULTS[name])
            conn += 1
            resume = watch.until(lambda e: e.get("ev") == "frame" and e.get("conn") == conn and e.get("op") == 6, 60)
            if resume is None:
                failures.append(f"cycle {cycle} ({name}): no resume on connection {conn}")
                break
            seq = json.loads(resume["data"])["d"]["seq"]
            if seq < last_answered:
                failures.append(f"cycle {cycle} ({name}): resume with sequence {seq}, "
                                f"older than the last answered {last_answered}")
            if not watch.until(lambda e: e.get("ev") == "dispatched" and e.get("conn") == conn
                               and e.get("name") == "RESUMED", 30):
                failures.append(f"cycle {cycle} ({name}): no RESUMED on connection {conn}")
                break
        time.sleep(2)
        watch.until(lambda e: False, 0.5)
        st = fake.command(cmd="stats")
    finally:
        alive = prog.proc.poll() is None
        errors = prog.error_lines()
        prog.close()
        fake.close()

    # The program closes a connection only in answer to the fault on it: a
    # close frame of its own on the connection that was then current, after
    # the resume, before the next fault, would be a stale thread's.
    closes = [e for e in watch.seen if e.get("ev") == "frame" and e.get("opcode") == "close"]
    faulted = {}
    for e in watch.seen:
        if e.get("ev") == "frame" and e.get("conn") and e.get("opcode") == "close":
            faulted.setdefault(e["conn"], []).append(e.get("code"))
    for c, codes in faulted.items():
        if len(codes) > 1:
            failures.append(f"connection {c}: {len(codes)} close frames from the program ({codes})")
    if st["gateways"] != conn:
        failures.append(f"{st['gateways']} gateway connections for {conn - 1} faults: a connection was replaced "
                        f"without a fault")
    if st["sent"] != st["posts"] or st["short"] or st["over"]:
        failures.append(f"replies: sent {st['sent']}, posts {st['posts']}, short {st['short']}, over {st['over']}")
    if not alive:
        failures.append("the program ended")
    print(f"{args.cycles} cycles: " + ", ".join(f"{n} {k}" for k, n in sorted(counts.items())) +
          f"; {st['gateways']} gateway connections, {st['sent']} messages, {st['posts']} replies, "
          f"{len(closes)} close frames from the program (codes {sorted(set(e.get('code') for e in closes))})")
    return harness.finish_report(errors, failures)


if __name__ == "__main__":
    sys.exit(main())
