#!/usr/bin/env python3
"""The monitor's metrics endpoint for real: KavStmMon under Wine on the
printer simulator's COM9 (its own block, --create), with --metrics on a free
loopback port.

  metrics_test.py prometheus BIN   a real Prometheus (Debian's) scrapes it every
                                   second with docs/alerts.yml loaded; the printer
                                   runs out of paper, goes off line, falls silent
                                   and comes back, and Prometheus' query API must
                                   show each change; promtool accepts the text.
  metrics_test.py hostile BIN      200 idle connections, slow senders, huge heads
                                   and binary garbage at once: the port's worker
                                   posts each status change on time and a plain
                                   client is answered at once.

BIN is a build's bin folder (build/win32/bin or build/win64/bin). Ends
non-zero on the first failure, with the monitor's output.
"""
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PORT = "COM9"
PTY_DIR = os.path.realpath(os.environ.get("KAV_PTY_DIR", os.path.join(ROOT, "build", "pty")))
RESET = "offline 0\ncover 0\npaper-out 0\nnear-end 0\nerror 0\nsilent 0\ndelay 1\ngap 0\nclear-replies\ndsr auto\n"


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, seconds):
    """Calls probe() until it gives something true; that value, or a failure."""
    end = time.monotonic() + seconds
    while True:
        v = probe()
        if v:
            return v
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


def http_get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.status, r.headers.get("Content-Type", ""), r.read().decode()


class Printer:
    """The simulator behind PORT: commands through its control file, applied once its log shows the mark."""

    def __init__(self):
        self.base = os.path.join(PTY_DIR, "sim-" + PORT)
        check(os.path.exists(self.base + ".log"), "the printer simulator does not serve %s (%s.log)" % (PORT, self.base))
        self.marks = 0

    def command(self, lines):
        self.marks += 1
        tag = "metrics-%d-%d" % (os.getpid(), self.marks)
        with open(self.base + ".ctl", "a") as f:
            f.write(lines.rstrip("\n") + "\nmark " + tag + "\n")
        want = " mark " + tag + "\n"
        wait_for("the simulator to apply " + lines.split("\n")[0], lambda: want in open(self.base + ".log").read(), 5)


class Monitor:
    """KavStmMon under Wine, with its output in a file."""

    def __init__(self, bin_dir, tmp, metrics_port):
        self.out_path = os.path.join(tmp, "monitor.out")
        self.out = open(self.out_path, "w")
        exe = os.path.join(bin_dir, "KavStmMon.exe")
        args = [PORT, "--create", "model-printer", "--metrics", "127.0.0.1:%d" % metrics_port, "--seconds", "240"]
        self.proc = subprocess.Popen(["bash", os.path.join(ROOT, "cmake", "wine-run.sh"), exe] + args,
                                     stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.url = "http://127.0.0.1:%d" % metrics_port
        wait_for("the monitor's endpoint", lambda: "metrics on http://" in self.text(), 30)

    def text(self):
        with open(self.out_path) as f:
            return f.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


class Prometheus:
    def __init__(self, tmp, target):
        self.port = free_port()
        config = os.path.join(tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "rule_files:\n  - %s\n"
                    "scrape_configs:\n  - job_name: kavstmmon\n    static_configs:\n      - targets: ['%s']\n"
                    % (os.path.join(ROOT, "docs", "alerts.yml"), target))
        self.log = open(os.path.join(tmp, "prometheus.log"), "w")
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(tmp, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.url = "http://127.0.0.1:%d" % self.port
        wait_for("Prometheus to be ready", self.ready, 60)

    def ready(self):
        try:
            return http_get(self.url + "/-/ready", 1)[0] == 200
        except OSError:
            return False

    def value(self, query):
        """The query's single value now, or None when it has no series."""
        _, _, body = http_get(self.url + "/api/v1/query?" + urllib.parse.urlencode({"query": query}))
        result = json.loads(body)["data"]["result"]
        return float(result[0]["value"][1]) if result else None

    def sees(self, query, want, seconds=30):
        wait_for("Prometheus to see %s == %s" % (query, want), lambda: self.value(query) == want, seconds)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def series(name, **labels):
    labels = dict(port=PORT, **labels)
    return name + "{" + ",".join('%s="%s"' % kv for kv in sorted(labels.items())) + "}"


def test_prometheus(monitor, printer, tmp):
    status, ctype, text = http_get(monitor.url + "/metrics")
    check(status == 200 and ctype.startswith("text/plain; version=0.0.4"), "GET /metrics: %d %s" % (status, ctype))
    lint = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    check(lint.returncode == 0, "promtool check metrics:\n" + lint.stdout + lint.stderr)

    prom = Prometheus(tmp, monitor.url[len("http://"):])
    try:
        prom.sees('up{job="kavstmmon"}', 1.0)
        prom.sees(series("kavloif_status_available"), 1.0)
        prom.sees(series("kavloif_paper", state="ok"), 1.0)
        rules = json.loads(http_get(prom.url + "/api/v1/rules")[2])["data"]["groups"]
        names = {r["name"] for g in rules for r in g["rules"]}
        check({"PrinterPaperOut", "PrinterLost", "MonitorDown"} <= names, "the alert rules Prometheus loaded: %s" % names)

        steps = [
            ("paper-out 1", series("kavloif_paper", state="out"), 1.0),
            ("paper-out 0", series("kavloif_paper", state="ok"), 1.0),
            ("offline 1", series("kavloif_printer_online"), 0.0),
            ("offline 0", series("kavloif_printer_online"), 1.0),
            ("silent 1", series("kavloif_port_losses_total"), 1.0),
            ("silent 0", series("kavloif_port_recoveries_total"), 1.0),
        ]
        for command, query, want in steps:
            printer.command(command)
            prom.sees(query, want)
            print("seen after %-12s %s == %s" % (command, query, want))
        prom.sees(series("kavloif_status_available"), 1.0)
        changes = prom.value(series("kavloif_status_changes_total"))
        check(changes is not None and changes >= 3, "status changes counted: %s" % changes)
    finally:
        prom.stop()


def posted_lines(monitor):
    return monitor.text().count(PORT + ": status ")


def worker_latency(monitor, printer, command):
    """Seconds from the simulator's change to the worker's posting of it."""
    before = posted_lines(monitor)
    start = time.monotonic()
    printer.command(command)
    wait_for("the worker to post after " + command, lambda: posted_lines(monitor) > before, 5)
    return time.monotonic() - start


def plain_get_seconds(monitor):
    start = time.monotonic()
    status, _, body = http_get(monitor.url + "/status", 3)
    check(status == 200 and json.loads(body)["ports"][0]["port"] == PORT, "GET /status under attack")
    return time.monotonic() - start


def answer_of(payload, read_seconds=8):
    """What the server answers to payload sent at once (b'' when it closes without a word)."""
    s = socket.create_connection(("127.0.0.1", HOSTILE_PORT), timeout=read_seconds)
    try:
        try:
            s.sendall(payload)
        except OSError:
            pass  # closed on us while we still sent: the answer may still be there
        data = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return data
            data += chunk
    except OSError:
        return b""
    finally:
        s.close()


HOSTILE_PORT = 0


def test_hostile(monitor, printer, _tmp):
    calm = [worker_latency(monitor, printer, c) for c in ("cover 1", "cover 0")]
    stop = threading.Event()
    idle, slow = [], []
    for _ in range(200):
        try:
            idle.append(socket.create_connection(("127.0.0.1", HOSTILE_PORT), timeout=5))
        except OSError:
            break
    check(len(idle) == 200, "200 connections opened (%d)" % len(idle))

    def slowloris():
        while not stop.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", HOSTILE_PORT), timeout=2)
                s.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")
                slow.append(s)
                while not stop.is_set():
                    s.sendall(b"a")
                    time.sleep(0.5)
            except OSError:
                time.sleep(0.05)  # dropped by the server: come again

    def garbage():
        rnd = random.Random(20)
        while not stop.is_set():
            answer_of(bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 20000))), 2)

    attackers = [threading.Thread(target=slowloris) for _ in range(10)] + [threading.Thread(target=garbage)
                                                                          for _ in range(4)]
    for t in attackers:
        t.start()
    try:
        time.sleep(1)
        huge = answer_of(b"GET /metrics HTTP/1.1\r\n" + b"X-Big: " + b"x" * 70000 + b"\r\n\r\n")
        check(huge.startswith(b"HTTP/1.1 431 "), "huge head answered %r" % huge[:40])
        junk = answer_of(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(256)))
        check(junk.startswith(b"HTTP/1.1 400 "), "binary garbage answered %r" % junk[:40])
        upgrade = answer_of(b"POST /metrics HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
        check(upgrade.startswith(b"HTTP/1.1 405 "), "POST answered %r" % upgrade[:40])
        loaded = [worker_latency(monitor, printer, c) for c in ("cover 1", "cover 0", "paper-out 1", "paper-out 0")]
        gets = [plain_get_seconds(monitor) for _ in range(5)]
    finally:
        stop.set()
        for t in attackers:
            t.join()
        for s in idle + slow:
            s.close()
    print("worker posting: calm max %.3f s, under attack max %.3f s; plain GET under attack max %.3f s"
          % (max(calm), max(loaded), max(gets)))
    check(max(loaded) < max(0.5, 3 * max(calm)), "the worker posted late under attack: %s" % loaded)
    check(max(gets) < 1.0, "a plain client waited under attack: %s" % gets)
    check(plain_get_seconds(monitor) < 1.0, "the endpoint serves after the attack")
    # A lone slow sender is cut off when its request's time is up.
    s = socket.create_connection(("127.0.0.1", HOSTILE_PORT), timeout=1)
    start = time.monotonic()
    try:
        s.sendall(b"GET / HTTP/1.1\r\n")
        while time.monotonic() - start < 15:
            s.sendall(b"X")
            try:
                if s.recv(1) == b"":
                    break
            except socket.timeout:
                pass
    except OSError:
        pass
    finally:
        s.close()
    held = time.monotonic() - start
    check(4 <= held <= 8, "a slow sender was held %.1f s (its request has 5 s)" % held)


def main():
    global HOSTILE_PORT
    if len(sys.argv) != 3 or sys.argv[1] not in ("prometheus", "hostile"):
        print(__doc__)
        return 2
    case, bin_dir = sys.argv[1], sys.argv[2]
    printer = Printer()
    printer.command(RESET)
    with tempfile.TemporaryDirectory(prefix="kav-metrics-") as tmp:
        HOSTILE_PORT = free_port()
        monitor = Monitor(bin_dir, tmp, HOSTILE_PORT)
        try:
            {"prometheus": test_prometheus, "hostile": test_hostile}[case](monitor, printer, tmp)
            check(monitor.proc.poll() is None, "the monitor ended")
        except Failure as f:
            print("FAIL: %s\nmonitor said:\n%s" % (f, monitor.text()))
            return 1
        finally:
            monitor.stop()
            printer.command(RESET)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
