#!/usr/bin/env python3
"""The tools' JSON against the schemas of docs/schema/ (docs/json.md).

  json_test.py docs       every JSON example in docs/json.md and docs/monitor.md
                          validates against its schema, and every schema is one
                          (no Wine: the docs are checked where they are written)
  json_test.py wine BIN   every documented kavstat command, kavblock and the
                          monitor's GET /status, run for real: KavStmMon under
                          Wine on the printer simulator's COM9 with --metrics;
                          each answer validates, and carries an error object
                          exactly when the program ends with an exit code
                          other than 0 (the printer off line, a short reply)

BIN is a build's bin folder (build/win32/bin or build/win64/bin). Ends
non-zero on the first failure.
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

import jsonschema

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SCHEMAS = os.path.join(ROOT, "docs", "schema")
PORT = "COM9"
PTY_DIR = os.path.realpath(os.environ.get("KAV_PTY_DIR", os.path.join(ROOT, "build", "pty")))
RESET = "offline 0\ncover 0\npaper-out 0\nnear-end 0\nerror 0\nsilent 0\ndelay 1\ngap 0\nclear-replies\ndsr auto\n"


class Failure(Exception):
    pass


def check(ok, what):
    if not ok:
        raise Failure(what)


def validator(name):
    with open(os.path.join(SCHEMAS, name + ".json")) as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def validate(v, obj, what):
    errors = sorted(v.iter_errors(obj), key=lambda e: list(e.path))
    check(not errors, "%s does not match its schema: %s\n%s" % (
        what, "; ".join("%s: %s" % ("/".join(map(str, e.path)) or "(top)", e.message) for e in errors[:5]),
        json.dumps(obj)))


def schema_of(obj):
    if "ports" in obj:
        return "monitor-status"
    return "kavblock" if "block" in obj else "kavstat"


# ---- the docs ------------------------------------------------------------------------------------

def doc_examples(path):
    """The JSON of a doc's fenced blocks: a ```json block as one document, a plain block's lines that are objects."""
    text = open(path, encoding="utf-8").read()
    for m in re.finditer(r"^```(\w*)\n(.*?)^```", text, re.S | re.M):
        kind, body = m.group(1), m.group(2)
        if kind == "json":
            yield json.loads(body)
        elif kind == "":
            for line in body.splitlines():
                if line.startswith('{"version"'):
                    yield json.loads(line)


def test_docs():
    validators = {n: validator(n) for n in ("kavstat", "kavblock", "monitor-status")}
    seen = {n: 0 for n in validators}
    for doc in ("json.md", "monitor.md"):
        for i, obj in enumerate(doc_examples(os.path.join(ROOT, "docs", doc))):
            name = schema_of(obj)
            validate(validators[name], obj, "docs/%s example %d" % (doc, i + 1))
            seen[name] += 1
    check(all(seen.values()), "an example for every schema: %s" % seen)
    # The schemas refuse what the old styles wrote and a failure without its object.
    bad = [
        ("monitor-status", {"version": 2, "monitor": {"version": "1", "startTime": 1, "uptimeSeconds": 1},
                            "ports": [{"port": "COM5", "result": -1, "message": "", "record": "00 00",
                                       "served": True, "exclusive": True, "portOpen": True,
                                       "statusAvailable": False, "statusAgeSeconds": None, "statusChanges": 0,
                                       "losses": 0, "recoveries": 0, "scannerTransfers": 0, "requests": {}}]}),
        ("kavstat", {"version": 1, "time": "2024-05-01T09:30:00.125Z", "port": "COM5", "command": "send",
                     "result": -4, "message": "short", "sent": [16, 4, 4], "reply": [],
                     "monitor": {"state": "serves", "processId": 1, "lifeSignAgeMs": 1, "printerAnswers": True,
                                 "statusAgeMs": 1, "openError": 0, "openReason": "",
                                 "lastResult": {"arm": 0, "realTime": None, "directIo": -4, "directIoLarge": None,
                                                "reset": None, "cancelError": None}}}),
        ("kavstat", {"version": 1, "time": "2024-05-01T09:30:00.125Z", "port": "COM5", "command": "status",
                     "result": 0, "message": "done", "record": [0], "notice": False, "status_age": 1}),
    ]
    for name, obj in bad:
        check(not validators[name].is_valid(obj), "the %s schema takes %s" % (name, json.dumps(obj)))
    print("docs: %s" % seen)


# ---- for real, under Wine ------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(what, probe, seconds):
    end = time.monotonic() + seconds
    while True:
        v = probe()
        if v:
            return v
        if time.monotonic() > end:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


class Printer:
    def __init__(self):
        self.base = os.path.join(PTY_DIR, "sim-" + PORT)
        check(os.path.exists(self.base + ".log"), "the printer simulator does not serve %s" % PORT)
        self.marks = 0

    def command(self, lines):
        self.marks += 1
        tag = "json-%d-%d" % (os.getpid(), self.marks)
        with open(self.base + ".ctl", "a") as f:
            f.write(lines.rstrip("\n") + "\nmark " + tag + "\n")
        want = " mark " + tag + "\n"
        wait_for("the simulator to apply " + lines.split("\n")[0], lambda: want in open(self.base + ".log").read(), 5)


def wine(bin_dir, exe, args, **kw):
    return ["bash", os.path.join(ROOT, "cmake", "wine-run.sh"), os.path.join(bin_dir, exe)] + args


def run_tool(bin_dir, exe, args, timeout=60):
    p = subprocess.run(wine(bin_dir, exe, args), capture_output=True, text=True, timeout=timeout,
                       stdin=subprocess.DEVNULL)
    lines = [l for l in p.stdout.splitlines() if l.strip()]
    return p.returncode, [json.loads(l) for l in lines], p.stdout + p.stderr


def test_wine(bin_dir):
    kavstat, kavblock, status = validator("kavstat"), validator("kavblock"), validator("monitor-status")
    printer = Printer()
    printer.command(RESET)
    metrics = free_port()
    with tempfile.TemporaryDirectory(prefix="kav-json-") as tmp:
        out_path = os.path.join(tmp, "monitor.out")
        out = open(out_path, "w")
        monitor = subprocess.Popen(wine(bin_dir, "KavStmMon.exe", [PORT, "--metrics", "127.0.0.1:%d" % metrics,
                                                                   "--seconds", "240"]),
                                   stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        try:
            wait_for("the monitor's endpoint", lambda: "metrics on http://" in open(out_path).read(), 30)
            run_wine_cases(bin_dir, tmp, printer, metrics, kavstat, kavblock, status)
        except Failure:
            print("monitor said:\n" + open(out_path).read())
            raise
        finally:
            monitor.terminate()
            try:
                monitor.wait(10)
            except subprocess.TimeoutExpired:
                monitor.kill()
            out.close()
            printer.command(RESET)


def run_wine_cases(bin_dir, tmp, printer, metrics, kavstat, kavblock, status):
    scan_file = "Z:" + os.path.join(tmp, "scan.bin").replace("/", "\\")  # Wine's drive of the host's root

    def answer(args, want_exit, want_result=None, kind=None, lines=1):
        code, objs, text = run_tool(bin_dir, "kavstat.exe", ["--json"] + args)
        what = "kavstat --json " + " ".join(args)
        check(code == want_exit, "%s: exit code %d, not %d\n%s" % (what, code, want_exit, text))
        check(len(objs) >= lines, "%s: %d objects\n%s" % (what, len(objs), text))
        for obj in objs:
            validate(kavstat, obj, what)
            failure = isinstance(obj.get("error"), dict)
            check(failure == (want_exit != 0), "%s: an error object exactly with exit code %d: %s" % (
                what, want_exit, json.dumps(obj)))
            if failure:
                check(obj["error"]["exitCode"] == want_exit, "%s: exitCode %s" % (what, obj["error"]))
                check(kind is None or obj["error"]["kind"] == kind, "%s: kind %s" % (what, obj["error"]))
            if want_result is not None:
                check(obj["result"] == want_result, "%s: result %s, not %s" % (what, obj["result"], want_result))
        print("ok  %-50s exit %d" % (what, code))
        return objs

    # Every documented command, with the printer at rest.
    answer([PORT, "status"], 0, 0)
    answer([PORT, "rts"], 0, 0)
    answer([PORT, "arm"], 0, 0)
    answer([PORT, "watch", "2"], 0, lines=1)
    answer([PORT, "send", "10", "04", "01", "--read", "1"], 0, 0)
    answer([PORT, "reset"], 0, 0)
    answer([PORT, "cancel"], 0)
    answer([PORT, "scan", scan_file, "--wait", "1"], 1, None, "no-data")
    # Failures before any export, and of the exports.
    answer([PORT, "send", "ZZ"], 2, None, "usage")
    answer(["--profile", "no-such-profile", PORT, "status"], 2, None, "profile")
    answer(["--wait", "0", "COM97", "status"], 3, None, "no-monitor")
    answer([PORT, "send", "10", "04", "04", "--read", "5"], 1, -4, "library")  # the printer answers one byte
    printer.command("offline 1")
    time.sleep(1.5)
    answer([PORT, "status"], 1, -1, "library")
    answer([PORT, "rts"], 1, None, "library")
    printer.command("offline 0")
    time.sleep(1.0)

    # kavblock and /status while a watch holds the block.
    watch = subprocess.Popen(wine(bin_dir, "kavstat.exe", ["--json", PORT, "watch", "8"]), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    try:
        def block_served():
            code, objs, _ = run_tool(bin_dir, "kavblock.exe", ["--json", PORT])
            return objs[0] if code == 0 and objs and "SERVED" in objs[0].get("stateFlags", {}).get("names", []) else None
        obj = wait_for("kavblock to show the served block", block_served, 20)
        validate(kavblock, obj, "kavblock --json " + PORT)
        print("ok  kavblock --json %s" % PORT)

        def posted():
            with urllib.request.urlopen("http://127.0.0.1:%d/status" % metrics, timeout=5) as r:
                doc = json.loads(r.read().decode())
            return doc if any(p["port"] == PORT and p["result"] == 0 for p in doc["ports"]) else None
        doc = wait_for("/status to show the posted status", posted, 20)
        validate(status, doc, "GET /status")
        print("ok  GET /status")
    finally:
        watch.terminate()
        watch.wait(10)
    code, objs, text = run_tool(bin_dir, "kavblock.exe", ["--json", "NOSUCH" + PORT])
    check(code == 1 and len(objs) == 1, "kavblock --json NOSUCH%s: %d\n%s" % (PORT, code, text))
    validate(kavblock, objs[0], "kavblock --json NOSUCH" + PORT)
    print("ok  kavblock --json NOSUCH%s" % PORT)


def main():
    try:
        if len(sys.argv) == 2 and sys.argv[1] == "docs":
            test_docs()
        elif len(sys.argv) == 3 and sys.argv[1] == "wine":
            test_wine(sys.argv[2])
        else:
            print(__doc__)
            return 2
    except Failure as f:
        print("FAIL: %s" % f)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
