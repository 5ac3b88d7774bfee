#!/usr/bin/env python3
"""Reconnection soak: the real program against the fake Discord, which drops
the gateway connection (TCP abort, no close frame) after every --messages
messages, half of them zlib-compressed, as soon as each has been answered.
The program reconnects and resumes by itself each time.

After each cycle, once every reply has arrived, it samples the program's
resident memory, threads and open descriptors from /proc (and every 0.2 s
in between, for the maxima). It prints the least-squares slope of resident
memory in kB per 100 reconnections over the cycles after --warmup, the
growth from the end of the warm-up to the end, the same for the program's
own (anonymous) pages and its file pages, means per 100 reconnections, the
resident memory after --quiet seconds without traffic at the end, and the
descriptors and threads (first, last, max). Exits 1 when a reply is missing or doubled, the
program ends, or a connection does not come up.

  bench/reliability/reconnect_soak.py --exe build-rel/replybot --reconnections 1000

--channels 0 (the default) sends each message into a channel of its own,
as a bot in many channels sees over months; --channels N reuses N channels.
--malloc-info FILE writes glibc's malloc_info of the program at the end of
the warm-up and at the end (through gdb, which must be installed).
--csv FILE writes one line per cycle: cycle, seconds, rss_kb, threads, fds,
rss_anon_kb, rss_file_kb.
"""
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def slope_per_100(points):
    """Least-squares slope of y over x, times 100; points are (x, y)."""
    n = len(points)
    if n < 2:
        return 0.0
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    sxy = sum((x - mx) * (y - my) for x, y in points)
    return 100.0 * sxy / sxx if sxx else 0.0


def malloc_info(pid, path, label):
    """Appends glibc's malloc_info of process pid to path, by gdb."""
    with open(path, "a") as f:
        f.write(f"<!-- {label} -->\n")
    out = path + ".part"
    cmds = [f'call (void*)fopen("{out}", "w")', "call (int)malloc_info(0, $1)", "call (int)fclose($1)"]
    args = ["gdb", "-p", str(pid), "-batch", "-nx"]
    for c in cmds:
        args += ["-ex", c]
    subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    try:
        with open(out) as src, open(path, "a") as dst:
            dst.write(src.read())
        os.remove(out)
    except FileNotFoundError:
        print(f"malloc_info at {label}: gdb could not call it")


def arena_summary(path):
    """Per dump in path: arenas, and the heap total/free summed over them."""
    import re
    text = open(path).read()
    out = []
    for part in text.split("<!-- ")[1:]:
        label = part.split(" -->", 1)[0]
        heaps = re.findall(r'<heap nr="\d+">(.*?)</heap>', part, re.S)
        total = sum(int(m) for h in heaps for m in re.findall(r'<system type="current" size="(\d+)"', h))
        free = 0
        for h in heaps:
            free += sum(int(m) for m in re.findall(r'<total type="fast" count="\d+" size="(\d+)"', h))
            free += sum(int(m) for m in re.findall(r'<total type="rest" count="\d+" size="(\d+)"', h))
        mmap = re.findall(r'<total type="mmap" count="(\d+)" size="(\d+)"/>\s*<system type="current"', part)
        out.append((label, len(heaps), total, free, mmap[-1] if mmap else ("?", "?")))
    return out


def main():
    ap = harness.arg_parser(__doc__)
    ap.add_argument("--reconnections", type=int, default=1000)
    ap.add_argument("--messages", type=int, default=20, help="messages per connection, every other one zlib")
    ap.add_argument("--warmup", type=int, default=100, help="cycles left out of the slope")
    ap.add_argument("--channels", type=int, default=0, help="0: a new channel per message")
    ap.add_argument("--heartbeat-ms", type=int, default=1000)
    ap.add_argument("--quiet", type=float, default=25.0, help="seconds without traffic at the end")
    ap.add_argument("--malloc-info", default="")
    ap.add_argument("--csv", default="")
    ap.add_argument("--wrap", default="", help="command put before the program, e.g. 'heaptrack -o FILE'")
    args = harness.parse(ap)
    if args.malloc_info and os.path.exists(args.malloc_info):
        os.remove(args.malloc_info)

    folder = tempfile.mkdtemp(prefix="reconnect-soak-ca-")
    ca, cert, key = harness.make_ca(folder)
    fake = harness.Fake(cert, key)
    fake.command(cmd="set", quiet=True, heartbeat_interval=args.heartbeat_ms)
    prog = harness.Program(args.exe, fake.port, ca, wrap=args.wrap.split() if args.wrap else None)

    peaks = {"threads": 0, "fds": 0, "rss": 0}
    stop = threading.Event()

    def sample_peaks():
        while not stop.is_set():
            s = prog.sample()
            if s is not None:
                peaks["rss"] = max(peaks["rss"], s[0])
                peaks["threads"] = max(peaks["threads"], s[1])
                peaks["fds"] = max(peaks["fds"], s[2])
            stop.wait(0.2)

    sampler = threading.Thread(target=sample_peaks, daemon=True)
    sampler.start()
    failures = []
    cycles = []  # (cycle, seconds, rss KiB, threads, fds, anon KiB, file KiB) once its replies are in
    quiet = None
    sent = 0
    conn = 1
    t0 = time.monotonic()
    channel_base = 800000000000000000
    try:
        for cycle in range(args.reconnections + 1):
            # Online: identify (first connection) or resume (the later ones).
            ev = fake.wait(lambda e: e.get("ev") == "frame" and e.get("conn", 0) >= conn
                           and e.get("op") in (2, 6), 120)
            if ev is None:
                failures.append(f"connection {conn} did not come up")
                break
            conn = ev["conn"]
            for i in range(args.messages):
                ch = channel_base + (sent % args.channels if args.channels else sent)
                try:
                    fake.command(cmd="message", channel=str(ch), content="hey", zlib=(i % 2 == 1))
                except RuntimeError:
                    break  # the connection went meanwhile; the cycle ends early
                sent += 1
            fake.await_replies(poll=0.02)
            s, split = prog.sample(), prog.rss_split()
            if s is None or split is None:
                failures.append("the program ended")
                break
            cycles.append((cycle, time.monotonic() - t0, *s, *split))
            if cycle == args.warmup and args.malloc_info:
                malloc_info(prog.pid, args.malloc_info, f"after warm-up, cycle {cycle}")
            if cycle == args.reconnections:
                break  # the last cycle is sampled, not dropped
            if cycle % 100 == 0:
                print(f"cycle {cycle}: {s[0]} KiB, {s[1]} threads, {s[2]} fds, "
                      f"{time.monotonic() - t0:.0f} s", flush=True)
            try:
                fake.command(cmd="drop")
            except RuntimeError:
                pass  # already gone
            conn = fake.command(cmd="stats")["gateways"] + 1
        if args.malloc_info and prog.proc.poll() is None:
            malloc_info(prog.pid, args.malloc_info, f"at the end, cycle {cycles[-1][0] if cycles else 0}")
        # Then no traffic at all: freed memory should go back to the system.
        time.sleep(args.quiet)
        quiet = prog.sample()
        time.sleep(1)
        st = fake.command(cmd="stats")
    finally:
        stop.set()
        sampler.join()
        errors = prog.error_lines()
        prog.close()
        fake.close()

    if st["sent"] != sent or st["posts"] != sent or st["short"] or st["over"]:
        failures.append(f"replies: sent {st['sent']}, posts {st['posts']}, channels short {st['short']}, "
                        f"over {st['over']}")
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("cycle,seconds,rss_kb,threads,fds,rss_anon_kb,rss_file_kb\n")
            for c in cycles:
                f.write(f"{c[0]},{c[1]:.2f},{c[2]},{c[3]},{c[4]},{c[5]},{c[6]}\n")

    reconnections = cycles[-1][0] if cycles else 0
    elapsed = cycles[-1][1] if cycles else 0
    print(f"{reconnections} reconnections in {elapsed:.0f} s ({st['gateways']} gateway connections), "
          f"{sent} messages ({sent - sent // 2} text, {sent // 2} zlib), {st['posts']} replies, "
          f"{st['tunnels']} tunnels")
    after = [c for c in cycles if c[0] >= args.warmup]
    if cycles:
        print(f"resident memory: start {cycles[0][2]} KiB, after warm-up ({args.warmup} cycles) "
              f"{after[0][2] if after else '-'} KiB, end {cycles[-1][2]} KiB, max {peaks['rss']} KiB")
    if len(after) >= 2:
        slope = slope_per_100([(c[0], c[2]) for c in after])
        print(f"slope after warm-up: {slope:.1f} kB per 100 reconnections "
              f"({slope * 10:.0f} kB per 1,000); growth from warm-up to end: "
              f"{after[-1][2] - after[0][2]} kB over {after[-1][0] - after[0][0]} reconnections")
        # The program's own pages apart from those of its code and libraries,
        # which grow only while code paths are met for the first time.
        for name, i in (("anonymous (RssAnon)", 5), ("file-backed (RssFile)", 6)):
            print(f"  of which {name}: slope {slope_per_100([(c[0], c[i]) for c in after]):.1f} kB per 100, "
                  f"{after[0][i]} KiB after warm-up, {after[-1][i]} KiB at the end")
        # Means over windows of 100 reconnections, against sawtooth noise.
        windows = {}
        for c in after:
            windows.setdefault((c[0] - args.warmup) // 100, []).append(c[2])
        print("mean resident memory per 100 reconnections after warm-up (KiB): " +
              " ".join(f"{sum(v) // len(v)}" for _, v in sorted(windows.items()) if len(v) >= 50))
    if quiet:
        print(f"after {args.quiet:g} s without traffic: {quiet[0]} KiB, {quiet[1]} threads, {quiet[2]} fds")
    if cycles:
        for name, i, key in (("threads", 3, "threads"), ("open fds", 4, "fds")):
            print(f"{name}: first {cycles[0][i]}, last {cycles[-1][i]}, max {peaks[key]}")
    if args.malloc_info and os.path.exists(args.malloc_info):
        for label, arenas, total, free, (mcount, msize) in arena_summary(args.malloc_info):
            print(f"malloc_info {label}: {arenas} arenas, {total // 1024} KiB held by them, "
                  f"{free // 1024} KiB of it free; {mcount} mmapped blocks, {int(msize) // 1024} KiB")
    return harness.finish_report(errors, failures)


if __name__ == "__main__":
    sys.exit(main())
