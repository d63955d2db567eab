#!/usr/bin/env python3
"""Turns a run of the benches into the tables of docs/performance.md.

    report.py NATIVE_JSON|- [WINE_JSON_LINES]

NATIVE_JSON is Google Benchmark's JSON output of kav_bench (- when only the
Wine benches ran: their tables alone); WINE_JSON_LINES
the output of bench/wine/handoff_timing.exe and line_speed.exe (one JSON
object a line).
"""
import json
import sys

native = {}
if sys.argv[1] != "-":
    for b in json.load(open(sys.argv[1]))["benchmarks"]:
        native[b["name"].split("/iterations")[0]] = b
wine = []
if len(sys.argv) > 2:
    for line in open(sys.argv[2], errors="replace"):
        line = line.strip()
        if line.startswith("{"):
            try:
                wine.append(json.loads(line))
            except ValueError:
                pass


def f(v, digits=2):
    if v is None:
        return "–"
    if abs(v) >= 1000:
        return f"{v:,.0f}"
    return f"{v:.{digits}f}"


def row(cells):
    print("| " + " | ".join(cells) + " |")


def table(title, head, rows, cmd=None):
    print(f"\n#### {title}\n")
    if cmd:
        print(f"Reproduce: `{cmd}`\n")
    row(head)
    row(["---"] * len(head))
    for r in rows:
        row(r)


def timed(rows_spec):
    out = []
    for key, label in rows_spec:
        b = native.get(key)
        if not b:
            out.append([label, "not run"] + [""] * 8)
            continue
        floor = b.get("floor_ms", 0)
        out.append([
            label,
            f(floor, 3),
            f(b.get("median_ms"), 3),
            f(b.get("worst_ms"), 3),
            f(b.get("ratio"), 4) if floor > 0 else "–",
            f(b.get("worst_ratio"), 4) if floor > 0 else "–",
            f(b.get("over_us"), 1),
            f(b.get("cpu_pct"), 3) if floor > 0 else "–",
            f(b.get("heap"), 1),
            f(b.get("cxx_new"), 1),
        ])
    return out


def ran(spec, cells):
    """A row for each benchmark of `spec` (key, label) that ran: its label, then cells(result)."""
    return [[label] + cells(native[key]) for key, label in spec if native.get(key)]


HEAD = ["call", "floor ms", "median ms", "worst ms", "ratio", "worst ratio", "over µs", "CPU %", "heap/call",
        "C++ new/call"]

def native_tables():
    """The tables of the native benches."""
    table("In-process path (platform id 1), printer on a 9600-baud line", HEAD, timed([
        ("Create/inproc", "VQLCreateComMemory"),
        ("Delete/inproc", "VQLDeleteComMemory"),
        ("GetStatusFirst", "VQLGetStatus, first after the port opened"),
        ("GetStatusQuiet/inproc", "VQLGetStatus, nothing new"),
        ("GetStatusChange/inproc", "VQLGetStatus, after a state change"),
        ("GetStatusScan", "VQLGetStatus meeting 3 scanner blocks"),
        ("GetRTSOffline/inproc", "VQLGetRTSOffline"),
        ("DirectIO16/inproc", "VQLDirectIO 16 bytes each way"),
        ("DirectIOExVariant/inproc_prelude", "VQLDirectIOEx 16/16"),
        ("DirectIOExVariant/inproc_no_prelude", "VQLDirectIOEx 16/16, no prelude"),
        ("DirectIOExVariant/inproc_send_only", "VQLDirectIOEx send 16, no receive"),
        ("ResetPrinter/inproc", "VQLResetPrinter (serial)"),
        ("CancelError/inproc", "VQLCancelError"),
        ("ReqEnableASB/inproc", "VQLReqEnableASB"),
        ("SetPrnMonInterval/inproc", "VQLSetPrnMonInterval"),
        ("SetReadWaitTimeOut/inproc", "VQLSetReadWaitTimeOut"),
        ("GetScnMemAddr/inproc", "VQLGetScnMemAddr"),
        ("SCNCreateComMem/inproc", "VQLSCNCreateComMem 64 KiB"),
        ("SCNDeleteComMem/inproc", "VQLSCNDeleteComMem"),
    ]), cmd="BENCH_FILTER='inproc|GetStatusFirst|GetStatusScan' bash bench/run.sh --native-only")

    table("Windows NT path (platform id 2), a monitor thread that looks every 0.2 ms", HEAD, timed([
        ("Create/nt", "VQLCreateComMemory"),
        ("Delete/nt", "VQLDeleteComMemory (detach answered)"),
        ("GetStatusArm", "VQLGetStatus that arms automatic status"),
        ("GetStatusQuiet/nt", "VQLGetStatus, nothing posted"),
        ("GetStatusChange/nt", "VQLGetStatus, status posted"),
        ("GetRTSOffline/nt", "VQLGetRTSOffline"),
        ("DirectIO16/nt", "VQLDirectIO 16/16"),
        ("DirectIOExVariant/nt", "VQLDirectIOEx 16/16"),
        ("DirectIOEx64K/nt", "VQLDirectIOEx 64 KiB each way"),
        ("ResetPrinter/nt", "VQLResetPrinter"),
        ("CancelError/nt", "VQLCancelError"),
        ("ReqEnableASB/nt", "VQLReqEnableASB"),
        ("SetPrnMonInterval/nt", "VQLSetPrnMonInterval"),
        ("SetReadWaitTimeOut/nt", "VQLSetReadWaitTimeOut"),
        ("GetScnMemAddr/nt", "VQLGetScnMemAddr"),
        ("SCNCreateComMem/nt", "VQLSCNCreateComMem 64 KiB"),
        ("SCNDeleteComMem/nt", "VQLSCNDeleteComMem"),
    ]), cmd="BENCH_FILTER='/nt|GetStatusArm' bash bench/run.sh --native-only")

    cpu_rows = ran([("WaitUnanswered", "NT request nobody serves (VQLDirectIO, -1)"),
                    ("WaitReadAllExport", "in-process VQLDirectIOEx whose reply never comes (6000 ms)"),
                    ("WaitReadAllDriver", "driver ReadAll on a silent line (3000 ms limit)"),
                    ("Scan64K/first_4k", "64 KiB scanner transfer, first block 4 KiB (115200 baud)"),
                    ("Scan64K/first_16", "64 KiB scanner transfer, first block 16 bytes (115200 baud)"),
                    ("GetStatusQuiet/inproc", "in-process status request, nothing new")],
                   lambda b: [f(b.get("median_ms"), 1), f(b.get("median_ms", 0) * b.get("cpu_pct", 0) / 100, 2),
                              f(b.get("cpu_pct"), 3), "yes" if b.get("cpu_pct", 100) < 1 else "no"])
    table("CPU while waiting (the caller's thread, CLOCK_THREAD_CPUTIME_ID)",
          ["wait", "wall ms", "CPU ms", "share of one core %", "under 1 %"], cpu_rows,
          cmd="BENCH_FILTER='Wait|Scan64K|GetStatusQuiet/inproc' bash bench/run.sh --native-only")

    tr = ran([("TraceLine/count", "count line (WDO, 8 data characters)"),
              ("TraceLine/dump64", "dump line (RDO, 64 bytes: 200 data characters)")],
             lambda b: [f(b.get("items_per_second"), 0), f(1e6 / b["items_per_second"], 1)])
    table("Trace writer: lines per second (open, append, close per line)", ["line", "lines/s", "µs/line"], tr,
          cmd="BENCH_FILTER='TraceLine' bash bench/run.sh --native-only")

    io = []
    for off, on, label in [("TracedIo/write_off", "TracedIo/write_on", "driver Write of 3 bytes (WDI + WDO)"),
                           ("TracedIo/read_off", "TracedIo/read_on", "driver Read of 1 byte (RDI + RDO)"),
                           ("TraceRotation/plain", "TraceRotation/rotating", "a line / a line that rotates the log"),
                           ("GetStatusChange/inproc", "TracedGetStatusChange", "VQLGetStatus after a change (in-process)"),
                           ("DirectIO16/inproc", "TracedDirectIO16", "VQLDirectIO 16/16 (in-process)")]:
        a, b = native.get(off), native.get(on)
        if a and b:
            io.append([label, f(a["median_ms"] * 1000, 1), f(b["median_ms"] * 1000, 1),
                       f((b["median_ms"] - a["median_ms"]) * 1000, 1), f(a.get("heap"), 1), f(b.get("heap"), 1)])
    table("Traced against untraced", ["call", "off µs", "on µs", "tracing adds µs", "heap/call off", "heap/call on"], io,
          cmd="BENCH_FILTER='TracedIo|TraceRotation|Traced|GetStatusChange/inproc|DirectIO16/inproc' bash bench/run.sh --native-only")

    def throughput(b):
        line = b.get("line_Bps")
        return [f(b.get("floor_ms"), 1), f(b.get("median_ms"), 1), f(b.get("ratio"), 4), f(b.get("eff_Bps"), 0),
                f(line, 0) if line else "–", f(100 * b["eff_Bps"] / line, 1) if line else "–"]

    tp = ran([("DirectIOEx64K/inproc", "in-process VQLDirectIOEx 64 KiB each way, 115200 baud"),
              ("Scan64K/first_4k", "in-process 64 KiB scanner transfer, 115200 baud"),
              ("DirectIOEx64K/nt", "NT VQLDirectIOEx 64 KiB each way (monitor echoes)")], throughput)
    table("Throughput", ["transfer", "floor ms", "median ms", "ratio", "bytes/s", "line bytes/s", "% of line"], tp,
          cmd="BENCH_FILTER='64K' bash bench/run.sh --native-only")

    fr = ran([("Freshness/inproc", "in-process, status requests back to back"),
              ("Freshness/nt", "NT, status requests 0.2 ms apart, monitor posts")],
             lambda b: [f(b.get("median_ms"), 3), f(b.get("worst_ms"), 3), f(b.get("call_median_ms"), 4),
                        f(b.get("call_worst_ms"), 4), f(b.get("changes"), 0)])
    table("Freshness: state change to the call that reports it",
          ["path", "median ms", "worst ms", "call median ms", "call worst ms", "changes"], fr,
          cmd="BENCH_FILTER='Freshness' bash bench/run.sh --native-only")

    cal = ran([("CalibrateSleep/1", "Sleep(1)"), ("CalibrateSleep/10", "Sleep(10)"),
               ("CalibrateSleep/100", "Sleep(100)"), ("CalibrateSilentRead", "a 51 ms read time-out")],
              lambda b: [f(b.get("floor_ms"), 1), f(b.get("median_ms"), 4), f(b.get("over_us"), 1)])
    table("What the host adds to one wait", ["wait", "floor ms", "median ms", "over µs"], cal,
          cmd="BENCH_FILTER='Calibrate' bash bench/run.sh --native-only")


if native:
    native_tables()

if wine:
    rows = []
    for w in wine:
        if "name" not in w or "floor_ms" not in w:
            continue
        floor = w.get("floor_ms", 0)
        rows.append([w["name"], f(floor, 1), f(w.get("median_ms"), 3), f(w.get("worst_ms"), 3),
                     f(w["median_ms"] / floor, 4) if floor else "–", str(w.get("polls", "")) if floor >= 100 else "–",
                     f(w.get("cpu_pct"), 3) if w.get("cpu_pct") is not None else "–", str(w.get("calls"))])
    table("Under Wine: the real DLL and testmonitor.exe",
          ["call", "floor ms", "median ms", "worst ms", "ratio", "100 ms looks (worst)", "CPU %", "calls"], rows,
          cmd="bash bench/run.sh --wine-only")

side = [w for w in wine if "samples" in w]
if side:
    rows = [[w["name"], f(w["median_ms"], 3), f(w["worst_ms"], 3), f(w["app_cpu_ms"], 2), f(w["monitor_cpu_ms"], 2),
             f(w["wineserver_cpu_ms"], 2), str(w["samples"])] for w in side]
    table("Under Wine: requests through KavStmMon beside a raw peer",
          ["exchange", "median ms", "worst ms", "CPU ms: application", "monitor", "wineserver", "samples"], rows,
          cmd="bash bench/run.sh --wine-only")
    for w in wine:
        if w.get("name") == "idle port":
            print(f"Idle port ({w['seconds']:.0f} s, automatic status armed, printer silent): monitor "
                  f"{w['monitor_cpu_pct']:.2f} % of a core, wineserver {w['wineserver_cpu_pct']:.2f} %.\n")
