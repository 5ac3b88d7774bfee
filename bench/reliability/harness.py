"""The fake Discord (tests/support/fake_discord.py) and the real program, for the
load and soak scripts: a throw-away CA made with the openssl command, the
fake on 127.0.0.1, the program in a temporary folder of its own trusting
that CA only, and samples of the program's resident memory, threads and open
file descriptors from /proc."""
import argparse
import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE = os.path.join(ROOT, "tests", "support", "fake_discord.py")
TOKEN = "MTAwMDAwMDAwMDAwMDAwMDAx.BenchSekret.zZ9_-tok"


def make_ca(folder):
    """A CA and a leaf for discord.com and gateway.discord.gg; returns
    (ca_file, cert_file, key_file)."""
    os.chmod(folder, 0o755)  # the CA is read by the program, which may run as another user
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=bench test CA")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr",
        "-subj", "/CN=discord.com")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:discord.com,DNS:gateway.discord.gg\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "leaf.pem", "-days", "2", "-extfile", "ext.cnf")
    return (os.path.join(folder, "ca.pem"), os.path.join(folder, "leaf.pem"),
            os.path.join(folder, "leaf.key"))


def arg_parser(doc):
    """A parser named from the script's first doc line, with --exe."""
    ap = argparse.ArgumentParser(description=doc.split("\n", 1)[0])
    ap.add_argument("--exe", default=os.path.join(ROOT, "build", "replybot"))
    return ap


def parse(ap):
    args = ap.parse_args()
    args.exe = os.path.abspath(args.exe)
    return args


class Fake:
    def __init__(self, cert, key, h2=False):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE, "--cert", cert, "--key", key, *(["--h2"] if h2 else [])],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.events = queue.Queue()
        self.done = {}
        self.cv = threading.Condition()
        self.n = 0
        self.port = None
        threading.Thread(target=self._read, daemon=True).start()
        ev = self.wait(lambda e: e["ev"] == "listening", 20)
        self.port = ev["port"]

    def _read(self):
        for line in self.proc.stdout:
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("ev") == "done":
                with self.cv:
                    self.done[ev.get("n")] = ev
                    self.cv.notify_all()
            else:
                self.events.put(ev)

    def wait(self, match, timeout):
        """The next event that matches, dropping those before it; None on time-out."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                ev = self.events.get(timeout=left)
            except queue.Empty:
                return None
            if match(ev):
                return ev

    def drain(self):
        out = []
        while True:
            try:
                out.append(self.events.get_nowait())
            except queue.Empty:
                return out

    def command(self, **c):
        with self.cv:
            self.n += 1
            n = self.n
        c["n"] = n
        self.proc.stdin.write(json.dumps(c) + "\n")
        self.proc.stdin.flush()
        with self.cv:
            if not self.cv.wait_for(lambda: n in self.done, timeout=60):
                raise RuntimeError(f"no answer to {c}")
            ev = self.done.pop(n)
        if "error" in ev:
            raise RuntimeError(f"{c}: {ev['error']}")
        return ev

    def await_replies(self, timeout=60, poll=0.05):
        """Waits until every MESSAGE_CREATE sent has had its post, or the
        time-out; returns the last stats."""
        deadline = time.monotonic() + timeout
        while True:
            st = self.command(cmd="stats")
            if st["posts"] >= st["sent"] or time.monotonic() >= deadline:
                return st
            time.sleep(poll)

    def close(self):
        try:
            self.proc.stdin.write('{"cmd":"quit"}\n')
            self.proc.stdin.flush()
            self.proc.wait(timeout=5)
        except Exception:
            self.proc.kill()
            self.proc.wait()


class Program:
    def __init__(self, exe, port, ca_file, wrap=None, launcher=None, extra_env=None):
        self.dir = tempfile.mkdtemp(prefix="replybot-bench-")
        os.chmod(self.dir, 0o755)  # a launcher may run the program as another user
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"token": TOKEN, "botPrefix": "!bench"}, f)
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("https_proxy", "http_proxy", "ssl_cert_file", "ssl_cert_dir")}
        env["HTTPS_PROXY"] = f"http://127.0.0.1:{port}"
        env["SSL_CERT_FILE"] = ca_file
        env.update(extra_env or {})
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "w")
        # wrap: a tool that runs the program (heaptrack, valgrind); the
        # samples then come from the program itself, found by its folder.
        # launcher: a command that starts the program as its own process
        # (tools/windows/wine-run.sh PREFIX for replybot.exe under Wine).
        self.proc = subprocess.Popen([*(launcher or []), *(wrap or []), exe], cwd=self.dir, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.pid = self.proc.pid if not wrap else self._find(exe)

    def _find(self, exe):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            for name in os.listdir("/proc"):
                if not name.isdigit():
                    continue
                try:
                    if (os.readlink(f"/proc/{name}/cwd") == self.dir
                            and os.readlink(f"/proc/{name}/exe") == exe):
                        return int(name)
                except OSError:
                    continue
            time.sleep(0.05)
        raise RuntimeError(f"{exe} did not start under the wrapper")

    def sample(self):
        """(resident KiB, threads, open fds), or None once it has ended."""
        try:
            rss = threads = None
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Threads:"):
                        threads = int(line.split()[1])
            fds = len(os.listdir(f"/proc/{self.pid}/fd"))
            return rss, threads, fds
        except (FileNotFoundError, ProcessLookupError):
            return None

    def rss_split(self):
        """(RssAnon, RssFile) in KiB: the program's own pages and the pages
        of mapped files (its code and libraries); None once it has ended."""
        try:
            with open(f"/proc/{self.pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            return int(fields["RssAnon"].split()[0]), int(fields["RssFile"].split()[0])
        except (FileNotFoundError, ProcessLookupError, KeyError):
            return None

    def error_lines(self):
        self.stderr.flush()
        with open(os.path.join(self.dir, "stderr.txt"), errors="replace") as f:
            return [l.rstrip("\n") for l in f if "[RB0]" in l]

    def close(self):
        if self.proc.poll() is None:
            if self.pid != self.proc.pid:
                # A wrapper writes its results once the program has ended.
                try:
                    os.kill(self.pid, 15)
                except ProcessLookupError:
                    pass
                try:
                    self.proc.wait(timeout=600)
                except subprocess.TimeoutExpired:
                    pass
            if self.proc.poll() is None:
                self.proc.kill()
        self.proc.wait()
        self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Sampler:
    """Samples a program every period seconds on a thread of its own."""

    def __init__(self, program, period):
        self.program, self.period = program, period
        self.samples = []  # (seconds since start, rss KiB, threads, fds)
        self.stop = threading.Event()
        self.t0 = time.monotonic()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            s = self.program.sample()
            if s is not None:
                self.samples.append((time.monotonic() - self.t0, *s))
            self.stop.wait(self.period)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.samples


def finish_report(errors, failures):
    """Prints the client's error lines (the first five) and the failed
    checks; returns the script's exit status."""
    print(f"client error lines: {len(errors)}")
    for line in errors[:5]:
        print("  " + line)
    for f in failures:
        print("FAILED: " + f)
    return 1 if failures else 0
