#!/usr/bin/env python3
"""Idle memory: where the resident memory of the idle program goes. Starts
the real program against the fake Discord, lets it answer --messages
messages (0: none), waits --idle seconds with the connection open, then
reads /proc/PID/smaps and prints the resident memory of each mapping split
into private and shared pages (shared: also mapped by another process, such
as a library page the fake's Python has too; Pss shares each page out among
its users), the mappings of one file added up, largest first, and the totals.

  bench/reliability/idle_smaps.py --exe build-rel/replybot --idle 10

Anonymous mappings are named by what their size and permissions make
likely: a malloc arena of a thread (inside a 64 MiB region reserved by
glibc), a thread stack (8 MiB and the default; 256 KiB for handler calls),
or the main heap ([heap]).
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

KIB = 1024
MIB = 1024 * KIB


def read_smaps(pid):
    """The mappings of pid: dicts with start, end, perms, path and the kB fields."""
    maps = []
    cur = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if "-" in head[0] and not head[0].endswith(":"):
                start, end = (int(x, 16) for x in head[0].split("-"))
                cur = {"start": start, "end": end, "perms": head[1],
                       "path": " ".join(head[5:]) if len(head) > 5 else ""}
                maps.append(cur)
            elif head[0].endswith(":") and len(head) >= 2 and head[1].isdigit():
                cur[head[0][:-1]] = int(head[1])
    return maps


def name_anonymous(maps):
    """Names the anonymous mappings. glibc reserves each thread arena as an
    aligned 64 MiB region of which only the used front is read-write, and
    places a thread stack in one mapping with a guard page below it."""
    reserved = {}
    for m in maps:
        if m["path"] == "" and m["perms"].startswith("---"):
            reserved[m["start"]] = m
    for i, m in enumerate(maps):
        if m["path"]:
            continue
        size = m["end"] - m["start"]
        if m["perms"].startswith("---"):
            m["path"] = "[reserved, not readable]"
        elif m["start"] % (64 * MIB) == 0 and m["perms"].startswith("rw"):
            m["path"] = "[malloc arena of a thread]"
        elif i > 0 and maps[i - 1]["end"] == m["start"] and maps[i - 1]["perms"].startswith("---") \
                and maps[i - 1]["end"] - maps[i - 1]["start"] <= 64 * KIB:
            m["path"] = f"[thread stack, {size // KIB} KiB]"
        else:
            m["path"] = "[anonymous]"
    return maps


def main():
    ap = harness.arg_parser(__doc__)
    ap.add_argument("--messages", type=int, default=0, help="messages answered before the idle wait")
    ap.add_argument("--idle", type=float, default=10.0, help="seconds idle before the reading")
    ap.add_argument("--all", action="store_true", help="each mapping on a line of its own")
    args = harness.parse(ap)

    folder = tempfile.mkdtemp(prefix="idle-smaps-ca-")
    ca, cert, key = harness.make_ca(folder)
    fake = harness.Fake(cert, key)
    fake.command(cmd="set", quiet=True)
    prog = harness.Program(args.exe, fake.port, ca)
    try:
        if not fake.wait(lambda e: e.get("ev") == "frame" and e.get("op") == 2, 60):
            print("FAILED: the program did not identify")
            return 1
        for i in range(args.messages):
            fake.command(cmd="message", channel=str(800000000000000000 + i), content="hey", zlib=i % 2 == 1)
        fake.await_replies()
        time.sleep(args.idle)
        maps = name_anonymous(read_smaps(prog.pid))
        status = {}
        with open(f"/proc/{prog.pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                status[k] = v.strip()
    finally:
        prog.close()
        fake.close()

    rows = {}
    for m in maps:
        key = m["path"] if not args.all else f"{m['path']} {m['perms']} {m['start']:x}"
        r = rows.setdefault(key, {"Rss": 0, "Pss": 0, "private": 0, "shared": 0, "Size": 0, "n": 0})
        r["Rss"] += m.get("Rss", 0)
        r["Pss"] += m.get("Pss", 0)
        r["private"] += m.get("Private_Clean", 0) + m.get("Private_Dirty", 0)
        r["shared"] += m.get("Shared_Clean", 0) + m.get("Shared_Dirty", 0)
        r["Size"] += m.get("Size", 0)
        r["n"] += 1
    ordered = sorted(rows.items(), key=lambda kv: -kv[1]["Rss"])
    print(f"{'resident KiB':>12} {'private':>8} {'shared':>8} {'Pss':>8} {'mapped':>9}  mappings  name")
    for name, r in ordered:
        if r["Rss"] == 0:
            continue
        print(f"{r['Rss']:>12} {r['private']:>8} {r['shared']:>8} {r['Pss']:>8} {r['Size']:>9}  {r['n']:>8}  {name}")
    tot = {k: sum(r[k] for r in rows.values()) for k in ("Rss", "Pss", "private", "shared", "Size")}
    print(f"{tot['Rss']:>12} {tot['private']:>8} {tot['shared']:>8} {tot['Pss']:>8} {tot['Size']:>9}  {len(maps):>8}  total")
    print(f"VmRSS {status.get('VmRSS')} (RssAnon {status.get('RssAnon')}, RssFile {status.get('RssFile')}), "
          f"threads {status.get('Threads')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
