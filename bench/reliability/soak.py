#!/usr/bin/env python3
"""Soak: the program online against the fake Discord for --minutes while the
fake drops the gateway connection every few seconds and sends messages in
between. Samples the program's resident memory, threads and open file
descriptors from /proc every second, and checks that every message sent
while connected is answered exactly once (replies counted per channel at
the fake). Prints the figures; exits 1 when a check fails.

  bench/reliability/soak.py --exe build/replybot --minutes 10
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def main():
    ap = harness.arg_parser(__doc__)
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--every", type=float, default=4.0, help="seconds between drops")
    ap.add_argument("--messages", type=int, default=20, help="messages per connection")
    args = harness.parse(ap)

    folder = tempfile.mkdtemp(prefix="soak-ca-")
    ca, cert, key = harness.make_ca(folder)
    fake = harness.Fake(cert, key)
    fake.command(cmd="set", quiet=True, heartbeat_interval=1000)
    prog = harness.Program(args.exe, fake.port, ca)
    sampler = harness.Sampler(prog, 1.0)
    failures = []
    conn = 1
    drops = 0
    sent = 0
    lost_sends = 0
    end = time.monotonic() + args.minutes * 60
    try:
        while time.monotonic() < end:
            # Online: the first heartbeat (connection 1) or a resume (later
            # ones; the program may also have reconnected by itself).
            ev = fake.wait(lambda e: e.get("ev") == "frame" and e.get("conn", 0) >= conn
                           and str(e.get("op")) == ("1" if conn == 1 else "6"), 120)
            if ev is None:
                failures.append(f"connection {conn} did not come up")
                break
            conn = ev["conn"]
            started = time.monotonic()
            for i in range(args.messages):
                # One channel per message: exactly-once shows per channel.
                try:
                    fake.command(cmd="message", channel=str(800000000000000000 + sent + lost_sends),
                                 content="hey")
                    sent += 1
                except RuntimeError:
                    lost_sends += 1  # the connection went meanwhile: not sent
                    break
            # Wait for the answers, then the rest of the period, then drop.
            fake.await_replies(poll=0.1)
            time.sleep(max(0.0, args.every - (time.monotonic() - started)))
            try:
                fake.command(cmd="drop")
                drops += 1
            except RuntimeError:
                pass  # already gone
            conn = fake.command(cmd="stats")["gateways"] + 1
        time.sleep(3)
        st = fake.command(cmd="stats")
    finally:
        samples = sampler.finish()
        alive = prog.proc.poll() is None
        errors = prog.error_lines()
        prog.close()
        fake.close()

    if not alive:
        failures.append("the program ended")
    if st["sent"] != sent or st["posts"] != sent or st["short"] or st["over"]:
        failures.append(f"replies: sent {st['sent']}, posts {st['posts']}, channels short {st['short']}, "
                        f"over {st['over']}")
    print(f"ran {args.minutes:g} min: {drops} drops, {st['gateways']} gateway connections, "
          f"{lost_sends} sends refused for want of a connection, "
          f"{sent} messages, {st['posts']} replies, {st['tunnels']} tunnels")
    if samples:
        def col(i):
            return [s[i] for s in samples]
        n = len(samples)
        first = samples[: max(1, n // 10)]
        last = samples[-max(1, n // 10):]
        for name, i, unit in (("resident memory", 1, "KiB"), ("threads", 2, ""), ("open fds", 3, "")):
            a = sum(s[i] for s in first) / len(first)
            b = sum(s[i] for s in last) / len(last)
            print(f"{name}: min {min(col(i))} max {max(col(i))} {unit}; first tenth mean {a:.0f}, "
                  f"last tenth mean {b:.0f}")
    return harness.finish_report(errors, failures)


if __name__ == "__main__":
    sys.exit(main())
