#!/usr/bin/python3
"""Chat with the real program through the project's fake Discord.

Starts tests/support/fake_discord.py and the program against it (through the
fake's CONNECT proxy and a throw-away test CA, as in the end-to-end tests),
then reads lines from the terminal: each line is sent to the bot as a
message, and the bot's replies and log lines are printed as they come.

Lines beginning with "/" are commands: /zlib <text> sends the message
compressed, /drop cuts the connection, /reconnect asks for a reconnection
(op 7), /quit ends (as does end of input).
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "..", "tests", "support", "fake_discord.py")
CHANNEL = "100000000000000777"
PRINT = threading.Lock()


def say(text):
    with PRINT:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def make_certificates(folder):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=demo CA")
    run("req", *ec, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=discord.com")
    with open(os.path.join(folder, "ext"), "w") as f:
        f.write("subjectAltName=DNS:discord.com,DNS:gateway.discord.gg\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "leaf.pem", "-days", "2", "-extfile", "ext")


def follow_fake(fake, ready):
    for line in fake.stdout:
        try:
            ev = json.loads(line)
        except ValueError:
            continue
        kind = ev.get("ev")
        if kind == "listening":
            ready["port"] = ev["port"]
            ready["event"].set()
        elif kind == "rest" and ev["method"] == "POST":
            try:
                content = json.loads(ev["body"]).get("content", "")
            except ValueError:
                content = ev["body"]
            say(f"  bot: {content}")
        elif kind == "rest":
            say(f"  [discord] {ev['method']} {ev['path']}")
        elif kind == "upgrade":
            say(f"  [discord] gateway connection {ev['conn']} opened ({ev['path']})")
        elif kind == "frame" and ev.get("op") == 2:
            say("  [discord] identify received")
        elif kind == "frame" and ev.get("op") == 6:
            say("  [discord] resume received")
        elif kind == "frame" and ev.get("opcode") == "close":
            say(f"  [discord] the bot closed the connection with code {ev.get('code')}")
        elif kind == "dispatched" and ev["name"] in ("READY", "RESUMED"):
            say(f"  [discord] {ev['name']} sent: the bot is online")
            ready["online"].set()
        elif kind == "done" and "error" in ev:
            say("  [discord] the bot is not connected right now; nothing was sent")


def follow_log(program):
    for line in program.stderr:
        say("  log: " + line.decode("utf-8", "replace").rstrip("\n"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--replybot", required=True, help="the program to run")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="replybot-demo-") as folder:
        make_certificates(folder)
        fake = subprocess.Popen(
            ["/usr/bin/python3", "-u", FAKE, "--cert", os.path.join(folder, "leaf.pem"),
             "--key", os.path.join(folder, "leaf.key")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = {"event": threading.Event(), "online": threading.Event()}
        threading.Thread(target=follow_fake, args=(fake, ready), daemon=True).start()
        if not ready["event"].wait(20):
            sys.exit("the fake Discord did not start")
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"token": "demo-token", "botPrefix": "!"}, f)
        env = {k: v for k, v in os.environ.items()
               if k.lower() not in ("https_proxy", "http_proxy", "no_proxy", "all_proxy")
               and k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        env["HTTPS_PROXY"] = f"http://127.0.0.1:{ready['port']}"
        env["SSL_CERT_FILE"] = os.path.join(folder, "ca.pem")
        program = subprocess.Popen([os.path.abspath(args.replybot)], cwd=folder, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        threading.Thread(target=follow_log, args=(program,), daemon=True).start()
        threading.Thread(target=lambda: [say("  program: " + l.decode("utf-8", "replace").rstrip("\n"))
                                         for l in program.stdout], daemon=True).start()
        if not ready["online"].wait(30):
            say("the bot did not come online within 30 s; see its log lines above")
        say("Type a message and press Enter (try: hey, hru, any work?). "
            "/zlib <text>, /drop, /reconnect, /quit.")

        def command(c):
            fake.stdin.write(json.dumps(c) + "\n")
            fake.stdin.flush()

        try:
            for line in sys.stdin:
                text = line.rstrip("\n")
                if program.poll() is not None:
                    say(f"the program has ended with status {program.returncode}")
                    break
                if text == "/quit":
                    break
                if text == "/drop":
                    command({"cmd": "drop"})
                elif text == "/reconnect":
                    command({"cmd": "send", "json": {"t": None, "s": None, "op": 7, "d": None}})
                elif text.startswith("/zlib "):
                    command({"cmd": "message", "channel": CHANNEL, "content": text[6:], "zlib": True})
                else:
                    command({"cmd": "message", "channel": CHANNEL, "content": text})
        except KeyboardInterrupt:
            pass
        finally:
            program.kill()
            program.wait()
            fake.terminate()
            fake.wait()


if __name__ == "__main__":
    main()
