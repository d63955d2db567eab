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
  metrics_test.py page BIN         the status page at / on the default address
                                   (a bare port: loopback only), rendered by
                                   headless Chromium (Debian's chromium, or the
                                   program in KAV_CHROMIUM) while the printer
                                   runs out of paper, falls silent and comes
                                   back; the rendered text must show each state,
                                   its changes and the failure's reason, and the
                                   screenshot its colours. The screenshot stays
                                   in BIN/../artifacts/status-page.png.

BIN is a build's bin folder (build/win32/bin or build/win64/bin). Ends
non-zero on the first failure, with the monitor's output.
"""
import html.parser
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
import zlib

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

    def __init__(self, bin_dir, tmp, metrics_port, address="127.0.0.1:%d", ports=(PORT,)):
        self.out_path = os.path.join(tmp, "monitor.out")
        self.out = open(self.out_path, "w")
        exe = os.path.join(bin_dir, "KavStmMon.exe")
        args = list(ports) + ["--create", "model-printer", "--metrics", address % metrics_port, "--seconds", "240"]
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
BIN_DIR = None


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


# ---- the status page in a real browser ----------------------------------------------------------------

# A port that the monitor serves but cannot reach: a network printer without
# an address in the registry. Its row is lost, with the driver's reason.
UNREACHABLE = "NETPAGE"
WINDOW = (1100, 480)
COLOURS = {"green": (0x1E, 0x7B, 0x34), "amber": (0x9A, 0x5B, 0x00), "red": (0xB3, 0x26, 0x1E)}


def chromium():
    exe = os.environ.get("KAV_CHROMIUM") or shutil.which("chromium")
    check(exe and os.access(exe, os.X_OK), "no chromium: install Debian's package chromium or set KAV_CHROMIUM")
    return exe


class Browser:
    """Headless Chromium, started afresh for each look with a new empty profile."""

    def __init__(self, tmp):
        self.exe = chromium()
        self.tmp = tmp
        self.runs = 0

    def run(self, url, *what):
        self.runs += 1
        profile = os.path.join(self.tmp, "chromium-profile-%d" % self.runs)
        os.mkdir(profile)
        args = [self.exe, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses its sandbox to root
        r = subprocess.run(args + list(what) + [url], stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        check(r.returncode == 0, "chromium ended with %d:\n%s" % (r.returncode, r.stderr.decode(errors="replace")[-2000:]))
        return r.stdout.decode()

    def rows(self, url):
        """The page as Chromium built it: its rows by port, and the elements it holds."""
        page = PageReader()
        page.feed(self.run(url, "--dump-dom"))
        return page

    def screenshot(self, url, path):
        self.run(url, "--screenshot=" + path, "--window-size=%d,%d" % WINDOW, "--hide-scrollbars")
        check(os.path.exists(path), "chromium took no screenshot")


class PageReader(html.parser.HTMLParser):
    """Each table row's cells as text, the state's words and colour of each, and every element's name."""

    def __init__(self):
        super().__init__()
        self.elements, self.rows, self.refresh = set(), {}, None
        self._row = self._cell = self._badge = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.elements.add(tag)
        if tag == "meta" and (a.get("http-equiv") or "").lower() == "refresh":
            self.refresh = a.get("content")
        if tag == "tr":
            self._row = {"cells": [], "state": None, "colour": None}
        elif tag == "td" and self._row is not None:
            self._cell = []
        elif tag == "span" and "state" in (a.get("class") or "").split() and self._row is not None:
            self._row["colour"] = [c for c in a["class"].split() if c != "state"][0]
            self._badge = []
        elif tag in ("br", "li") and self._cell is not None:
            self._cell.append("\n")

    def handle_endtag(self, tag):
        if tag == "span" and self._badge is not None:
            self._row["state"] = "".join(self._badge)
            self._badge = None
        elif tag == "td" and self._cell is not None:
            lines = (" ".join(line.split()) for line in "".join(self._cell).split("\n"))
            self._row["cells"].append("\n".join(line for line in lines if line))
            self._cell = None
        elif tag == "tr" and self._row is not None:
            if self._row["cells"]:
                self.rows[self._row["cells"][0]] = self._row
            self._row = None

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)
        if self._badge is not None:
            self._badge.append(data)


def png_pixels(path):
    """Width, height and the rows of RGB(A) bytes of an 8-bit, non-interlaced PNG (what Chromium writes)."""
    data = open(path, "rb").read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "the screenshot is no PNG")
    pos, idat = 8, b""
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            width, height, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    check(depth == 8 and ctype in (2, 6) and interlace == 0, "a PNG this reader does not know (%d, %d)" % (depth, ctype))
    bpp = 3 if ctype == 2 else 4
    raw, stride, prev, rows = zlib.decompress(idat), width * bpp, bytearray(width * bpp), []
    for y in range(height):
        at = y * (stride + 1)
        f, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def colour_counts(path):
    width, height, bpp, rows = png_pixels(path)
    counts = dict.fromkeys(COLOURS, 0)
    for line in rows:
        for x in range(0, width * bpp, bpp):
            px = line[x:x + 3]
            for name, rgb in COLOURS.items():
                if all(abs(px[k] - rgb[k]) <= 2 for k in range(3)):
                    counts[name] += 1
    return (width, height), counts


def other_address():
    """This machine's IPv4 address on its network, if it has one (no packet is sent)."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("192.0.2.1", 9))
            a = s.getsockname()[0]
    except OSError:
        return None
    return None if a.startswith("127.") else a


def status_of(monitor, port):
    return next(p for p in json.loads(http_get(monitor.url + "/status")[2])["ports"] if p["port"] == port)


def test_page(monitor, printer, tmp):
    check("status page on http://127.0.0.1:%d/" % HOSTILE_PORT in monitor.text(),
          "the monitor names its page on the loopback address:\n" + monitor.text())
    status, ctype, body = http_get(monitor.url + "/")
    check(status == 200 and ctype == "text/html; charset=utf-8", "GET /: %d %s" % (status, ctype))
    with urllib.request.urlopen(urllib.request.Request(monitor.url + "/", method="HEAD"), timeout=5) as r:
        check(r.status == 200 and r.read() == b"" and int(r.headers["Content-Length"]) > 1000,
              "HEAD /: %d, %s bytes said" % (r.status, r.headers["Content-Length"]))
    away = other_address()
    if away:
        try:
            socket.create_connection((away, HOSTILE_PORT), timeout=3).close()
            raise Failure("the page answers on %s, beyond this machine" % away)
        except OSError:
            print("not served on %s: loopback only" % away)
    else:
        print("no address beyond loopback to try")

    browser = Browser(tmp)
    url = monitor.url + "/"

    def shows(state):
        page = PageReader()
        page.feed(http_get(url)[2])
        return page.rows.get(PORT, {}).get("state") == state

    def look(want_state, **want_text):
        """The page in the browser once COM9 shows want_state; each want_text in its column."""
        wait_for("the page to show %s %s" % (PORT, want_state), lambda: shows(want_state), 30)
        page = browser.rows(url)
        check("script" not in page.elements, "a script in the page")
        check(page.refresh == "5", "the page refreshes itself: %r" % page.refresh)
        row = page.rows.get(PORT)
        check(row is not None, "no row for %s: %s" % (PORT, list(page.rows)))
        check(row["state"] == want_state, "%s shows %r, not %r" % (PORT, row["state"], want_state))
        columns = dict(zip(["port", "state", "since", "failure", "changes"], row["cells"]))
        for column, text in want_text.items():
            check(text in columns[column], "%s's %s column: %r without %r" % (PORT, column, columns[column], text))
        net = page.rows.get(UNREACHABLE)
        check(net is not None and net["state"] == "lost" and net["colour"] == "red",
              "the unreachable port's row: %s" % net)
        check("no address" in net["cells"][3], "the unreachable port's reason: %r" % net["cells"][3])
        print("rendered: %s %s (%s); since %s" % (PORT, row["state"], row["colour"], columns["since"].split("\n")[0]))
        return row

    row = look("on line", state="paper ok, cover closed", failure="none since the monitor started")
    check(row["colour"] == "green", "on line in %s" % row["colour"])
    printer.command("paper-out 1")
    row = look("paper out", changes="paper out")
    check(row["colour"] == "red", "paper out in %s" % row["colour"])
    printer.command("paper-out 0\nsilent 1")
    look("lost", state="no status for applications", failure="the printer")
    printer.command("silent 0\nnear-end 1")
    row = look("paper near end", failure="1 loss in all")
    check(row["colour"] == "amber", "paper near end in %s" % row["colour"])
    changes = row["cells"][4].split("\n")
    check(changes and "paper near end" in changes[0], "the newest change: %s" % changes)
    # Older and older: lost with its reason, paper out, on line (others may come between).
    rest = iter(changes[1:])
    for want in (" lost: the printer", " paper out", " on line"):
        check(any(want in c for c in rest), "the last changes, newest first, without %r: %s" % (want, changes))
    check(status_of(monitor, PORT)["paper"] == "near end", "/status agrees")

    artifacts = os.path.join(os.path.dirname(os.path.abspath(BIN_DIR)), "artifacts")
    os.makedirs(artifacts, exist_ok=True)
    shot = os.path.join(artifacts, "status-page.png")
    browser.screenshot(url, shot)
    size, counts = colour_counts(shot)
    print("screenshot %s: %dx%d, pixels by colour %s" % (shot, size[0], size[1], counts))
    check(size == WINDOW, "the screenshot's size %s" % (size,))
    check(counts["amber"] > 300 and counts["red"] > 300, "the states' colours in the screenshot: %s" % counts)


def main():
    global HOSTILE_PORT, BIN_DIR
    if len(sys.argv) != 3 or sys.argv[1] not in ("prometheus", "hostile", "page"):
        print(__doc__)
        return 2
    case, bin_dir = sys.argv[1], sys.argv[2]
    BIN_DIR = bin_dir
    printer = Printer()
    printer.command(RESET)
    with tempfile.TemporaryDirectory(prefix="kav-metrics-") as tmp:
        HOSTILE_PORT = free_port()
        if case == "page":  # a bare port: the default, loopback only
            monitor = Monitor(bin_dir, tmp, HOSTILE_PORT, "%d", (PORT, UNREACHABLE))
        else:
            monitor = Monitor(bin_dir, tmp, HOSTILE_PORT)
        try:
            {"prometheus": test_prometheus, "hostile": test_hostile, "page": test_page}[case](monitor, printer, tmp)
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
