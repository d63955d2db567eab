#!/usr/bin/env python3
"""The Linux side of the soak (tests/soak/run.sh).

  soak.py capture RUNDIR     keeps every generation of every trace log in
                             RUNDIR/log-*/ (a hard link to each new file, so
                             that a rotation's delete of the backup takes
                             nothing away) until RUNDIR/capture.stop appears.
  soak.py check RUNDIR PTYDIR
                             checks what the run left (the applications'
                             operation files, the kept log generations, the
                             driver's notes, the printer simulator's logs),
                             prints the figures and writes RUNDIR/summary.md.
                             Ends with 1 when anything is wrong.
"""
import collections
import glob
import os
import re
import sys
import time

LOG = "KavStmMon.log"
BAK = "KavStmMon_BAK.log"

# Which applications use which port, and where their port traffic is traced:
# in-process each in its own log, on Windows NT in the logs of the monitors
# that served them one after the other (MON1, MON2, ...: the driver kills one
# and starts the next while they work), each in a directory of its own.
WORKERS = {"A1": "COM5", "A2": "COM6", "A3": "NET1", "B1": "COM7", "B2": "COM7", "B3": "COM8"}
TRACED_BY = {"log-A1": ["A1"], "log-A2": ["A2"], "log-A3": ["A3"], "log-MON": ["B1", "B2", "B3"]}
PATH_OF = {"A1": "in-process", "A2": "in-process", "A3": "in-process", "B1": "monitor", "B2": "monitor",
           "B3": "monitor"}
MONITOR = re.compile(r"^MON(\d+)$")
KILLED_ON_PURPOSE = 2  # driver.txt's "killed": 1 still running at the end, 2 killed by the driver during the run
HELD_ANSWERED = re.compile(r"begun by a monitor before this one, answered with -1 and not sent again")
KINDS = ["status", "io", "ioex", "rts", "reset", "cancel", "arm", "scan"]
# The kinds of scanner buffer (kavsoak.cpp, ClassifyScan).
SCAN_CLASSES = {1: "whole", 2: "begun after the first block", 4: "cut short",
                5: "with status bytes taken as blocks", 3: "ending inside a block", 6: "damaged"}
HANG_MS = 30000  # a call that takes longer than this is a hang
NO_REPLY = 0  # a direct exchange's flag (kavsoak.cpp): no reply byte came back
PORT_MUTEX = re.compile(r"\\KavStmMon\.(COM\d+)$")  # a monitor's mutex of a port it serves
# What Wine's user32 opens for good when the first port is configured (Wine's
# serial configuration loads it): not the library's.
WINE_USER32 = re.compile(r"\\Software\\Wine\\Fonts|\\Control Panel\\Desktop|Hardware Profiles\\Current|"
                         r"Temporary System Parameters|__WINE_FONT_MUTEX__|^\S+ Key \\REGISTRY\\User\\S-[0-9-]+$")

# ---- capture ---------------------------------------------------------------


def capture(run):
    seen = collections.defaultdict(set)
    count = collections.Counter()
    stop = os.path.join(run, "capture.stop")
    gen_root = os.path.join(run, "gen")
    last_pass = False
    while True:
        for d in sorted(glob.glob(os.path.join(run, "log-*"))):
            name = os.path.basename(d)
            out = os.path.join(gen_root, name)
            os.makedirs(out, exist_ok=True)
            # The backup first: when both are new, it is the older one.
            for f in (BAK, LOG):
                path = os.path.join(d, f)
                try:
                    ino = os.stat(path).st_ino
                except FileNotFoundError:
                    continue
                if ino in seen[name]:
                    continue
                tmp = os.path.join(out, ".new")
                try:
                    os.link(path, tmp)
                except FileNotFoundError:
                    continue
                ino = os.stat(tmp).st_ino
                if ino in seen[name]:
                    os.unlink(tmp)
                    continue
                seen[name].add(ino)
                os.rename(tmp, os.path.join(out, "%06d.log" % count[name]))
                count[name] += 1
        if last_pass:
            return 0
        if os.path.exists(stop):
            last_pass = True
            continue
        time.sleep(0.004)


# ---- check -----------------------------------------------------------------

LINE = re.compile(rb"^(\d{14}\.\d{3}),(FUI|FUO|CBI|CBO|WDI|WDO|WPI|WPO|RDI|RDO|STD|EDD|RPN|\?\?\?),([0-9A-F]{8})(?:,(.*))?$")
TAG = re.compile(rb"^(A1|A2|A3|B1|B2|B3)T(\d)#(\d{8}):")


class Report:
    def __init__(self):
        self.lines = []
        self.faults = []
        self.notes = []

    def out(self, text=""):
        self.lines.append(text)

    def fault(self, text):
        self.faults.append(text)

    def note(self, text):
        self.notes.append(text)


def read_ops(run, worker):
    ops = []
    for t in range(5):
        path = os.path.join(run, "%s-T%d.ops" % (worker, t))
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                k, seq, result, at, ms, length, flag, value = line.split()
                ops.append(dict(thread=t, kind=k, seq=int(seq), result=int(result), at=int(at), ms=int(ms),
                                len=int(length), flag=int(flag), value=int(value)))
    return ops


def read_driver(run):
    d = {"child": {}, "port": {}, "stall": [], "handle": collections.defaultdict(lambda: {"new": [], "gone": []})}
    path = os.path.join(run, "driver.txt")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "child":
                samples = [tuple(int(x) for x in s.split(":")) for s in w[7:]]
                d["child"][w[1]] = dict(exit=int(w[3]), killed=int(w[5]), handles=samples)
            elif w[0] == "port":
                faults = dict(s.split(":") for s in w[9:])
                d["port"][w[1]] = dict(scans=int(w[3]), quiet=int(w[5]), command_failures=int(w[7]),
                                       faults={k: int(v) for k, v in faults.items()})
            elif w[0] == "handle":
                d["handle"][w[1]][w[2]].append(" ".join(w[3:]))
            elif w[0] == "stall":
                d["stall"].append(" ".join(w[1:]))
            else:
                d[w[0]] = int(w[1])
    return d


def monitors_of(drv):
    """The monitors the driver started, in order: MON1, MON2, ..."""
    return sorted((n for n in drv["child"] if MONITOR.match(n)), key=lambda n: int(MONITOR.match(n).group(1)))


def quiet_starts(run):
    """The start of every quiet stretch, by port, from the driver's phases."""
    starts = collections.defaultdict(list)
    path = os.path.join(run, "phases.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                w = line.split()
                if len(w) >= 3 and w[2] == "quiet":
                    starts[w[1]].append(int(w[0]))
    return starts


def kill_times(run):
    """When the driver killed a monitor (ms since the start), from its phases."""
    times = []
    path = os.path.join(run, "phases.txt")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                w = line.split()
                if len(w) >= 3 and MONITOR.match(w[1]) and w[2] == "killed":
                    times.append(int(w[0]))
    return times


STALL = re.compile(r"^(\S+) (\S+) at (\d+) ms:(.*)$")
STALL_KINDS = {"no status": ("status",), "no direct exchange": ("io", "ioex")}


def held_over(stall, ops, starts):
    """A stretch without progress that a fault before it explains: every
    thread of the worker that makes the missing calls was inside one call
    that began before the stretch and ended after it (a request queued
    behind a reset or a time-out that began while the printer was away).
    Gives the calls, or None when some thread was free and still got
    nowhere."""
    m = STALL.match(stall)
    if not m:
        return None
    port, worker, end, what = m.group(1), m.group(2), int(m.group(3)), m.group(4)
    begun = [t for t in starts.get(port, []) if t <= end]
    if not begun:
        return None
    start = begun[-1]
    held = []
    for missing, kinds in STALL_KINDS.items():
        if missing not in what:
            continue
        threads = {o["thread"] for o in ops[worker] if o["kind"] in kinds}
        for t in sorted(threads):
            span = [o for o in ops[worker] if o["thread"] == t and o["at"] < start and o["at"] + o["ms"] > end]
            if not span:
                return None
            held.append("%s %s from %d ms for %d ms" % (worker, span[0]["kind"], span[0]["at"], span[0]["ms"]))
    return held or None


def worker_handles(run, worker):
    """The worker's handle counts, and the handles that differ: after the
    deletion from those with the DLL loaded, after unloading from those before."""
    path = os.path.join(run, worker + ".out")
    changes = {"deleted": [], "unloaded": []}
    if not os.path.exists(path):
        return None, "", changes
    text = open(path, errors="replace").read()
    for line in text.splitlines():
        w = line.split(" ", 1)
        if len(w) == 2 and w[0] in ("deleted:", "unloaded:"):
            changes[w[0][:-1]].append(w[1])
    m = re.search(r"handles (start=\d+ loaded=\d+ created=\d+ joined=\d+ deleted=\d+ unloaded=\d+)", text)
    if not m:
        return None, text, changes
    return {k: int(v) for k, v in (p.split("=") for p in m.group(1).split())}, text, changes


def check_log(rep, name, gens, limit, killed=False):
    """Reads the generations of one process's log in order; checks that every
    line is whole and every rotation happened at the limit. Gives the lines.
    The newest log of a process that was killed may end inside a line: that
    piece is left out (and noted)."""
    lines = []
    sizes = []
    bad_lines = 0
    for i, g in enumerate(gens):
        data = open(g, "rb").read()
        sizes.append(len(data))
        if not data:
            rep.fault("%s: generation %d is empty" % (name, i))
            continue
        parts = data.split(b"\r\n")
        body = parts[:-1]
        if parts[-1]:
            if killed and i + 1 == len(gens):
                rep.note("%s: the killed process's log ends inside a line (%d bytes of it)" % (name, len(parts[-1])))
                data = data[:len(data) - len(parts[-1])]
            else:
                rep.fault("%s: generation %d does not end with a whole line" % (name, i))
                body = parts
        for raw in body:
            m = LINE.match(raw)
            if not m:
                bad_lines += 1
                continue
            lines.append((i, m.group(1), m.group(2).decode(), m.group(3).decode(), m.group(4)))
        last = len(body[-1]) + 2 if body else 0
        # The line that finds the log at the limit goes to the next one, so a
        # rotated log holds at least `limit` bytes and reached it only with
        # its last line; the newest has not reached it before its last line.
        if i + 1 < len(gens):
            if not (len(data) >= limit and len(data) - last < limit):
                rep.fault("%s: generation %d has %d bytes (last line %d) for a limit of %d" %
                          (name, i, len(data), last, limit))
        elif len(data) - last >= limit:
            rep.fault("%s: the newest log has %d bytes before its last line (limit %d)" % (name, len(data) - last, limit))
    if bad_lines:
        rep.fault("%s: %d lines not in the trace line format" % (name, bad_lines))
    # Times never go back, except those of RDI lines (the time taken before the read).
    prev = None
    back = 0
    for (_, t, code, _, _) in lines:
        if code == "RDI":
            continue
        if prev is not None and t < prev:
            back += 1
        prev = t
    if back:
        rep.fault("%s: %d lines with a time before the line before them" % (name, back))
    return lines, sizes


def tags_in(lines, found, log_no=0):
    """Every tagged write, added to found: (worker, thread, seq) -> [((log_no,
    line index), count, WDO count or None)]. Gives the number of WDI lines
    whose count and dump do not agree."""
    bad = 0
    for idx, (_, _, code, tid, data) in enumerate(lines):
        if code != "WDI" or data is None:
            continue
        try:
            count = int(data[:8], 16)
            payload = bytes.fromhex(data[9:].decode().replace(" ", ""))
        except ValueError:
            bad += 1
            continue
        if len(payload) != count:
            bad += 1
            continue
        m = TAG.match(payload)
        if not m:
            continue
        written = None
        for j in range(idx + 1, min(idx + 40, len(lines))):
            if lines[j][3] == tid:
                if lines[j][2] == "WDO" and lines[j][4] is not None:
                    written = int(lines[j][4][:8], 16)
                break
        found[(m.group(1).decode(), int(m.group(2)), int(m.group(3)))].append(((log_no, idx), count, written))
    return bad


def check_exchanges(rep, logdir, owners, ops, found):
    """The owners' tagged exchanges against the writes found in their logs
    (tags_in): every one that gave 0 was written whole and came back with
    its reply; none was written twice (per thread in order, across the logs
    of all monitors in turn); none was written that nobody sent. Gives the
    exchanges that gave 0, those of them not found, and the failed ones
    found."""
    sent_ok = lost = failed_found = 0
    issued = set()
    for w in owners:
        per_thread = collections.defaultdict(list)
        for o in ops[w]:
            if o["kind"] not in ("io", "ioex"):
                continue
            key = (w, o["thread"], o["seq"])
            issued.add(key)
            hits = found.get(key, [])
            if o["result"] == 0:
                sent_ok += 1
                if not hits:
                    lost += 1
                    if lost <= 5:
                        rep.fault("%s: %s thread %d exchange %d gave 0 but is not in the log" %
                                  (logdir, w, o["thread"], o["seq"]))
                elif hits[0][2] != o["len"]:
                    rep.fault("%s: %s thread %d exchange %d: WDO says %s of %d bytes" %
                              (logdir, w, o["thread"], o["seq"], hits[0][2], o["len"]))
                if o["flag"] == NO_REPLY:
                    rep.fault("%s: %s thread %d exchange %d gave 0 without its reply" % (logdir, w, o["thread"], o["seq"]))
            elif hits:
                failed_found += 1
            for h in hits:
                per_thread[o["thread"]].append((h[0], o["seq"]))
        for t, seen in per_thread.items():
            seen.sort()
            seqs = [s for _, s in seen]
            if any(b <= a for a, b in zip(seqs, seqs[1:])):
                rep.fault("%s: %s thread %d: exchanges in the log out of order or twice" % (logdir, w, t))
    if lost > 5:
        rep.fault("%s: %d exchanges lost in all" % (logdir, lost))
    phantom = [k for k in found if k[0] in owners and k not in issued]
    if phantom:
        rep.fault("%s: %d tagged writes that no application sent, e.g. %s" % (logdir, len(phantom), phantom[0]))
    return sent_ok, lost, failed_found


def scan_letters(counter):
    return "".join(chr(ord("A") + int(c)) for c in "%06d" % counter)


def printer_scan_ends(pty, port):
    """How many scanner transfers the printer saw the host end (its 0C)."""
    path = os.path.join(pty, "sim-%s.log" % port)
    if not os.path.exists(path):
        return None
    n = 0
    with open(path, errors="replace") as f:
        for line in f:
            w = line.split()
            if len(w) >= 3 and w[1] == "rx":
                h = w[2]
                n += sum(1 for i in range(0, len(h) - 1, 2) if h[i:i + 2] == "0C")
    return n


def replugs(pty, port):
    """From the printer simulator's log: how often the device was pulled
    out, plugged in again, and opened again by the host afterwards (bytes
    came over the new pty before it was pulled out again)."""
    out = back = opened = 0
    waiting = False
    path = os.path.join(pty, "sim-%s.log" % port)
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            for line in f:
                w = line.split()
                event = w[1] if len(w) > 1 else ""
                if event == "unplugged":
                    out += 1
                    waiting = False
                elif event == "plugged-in":
                    back += 1
                    waiting = True
                elif event == "rx" and waiting:
                    opened += 1
                    waiting = False
    return out, back, opened


def codes_text(counter):
    return ", ".join("%s: %d" % (c, counter[c]) for c in sorted(counter, key=lambda c: (c != 0, -c if c < 0 else c)))


def check(run, pty):
    rep = Report()
    drv = read_driver(run)
    if drv is None:
        rep.fault("the driver left no driver.txt (see %s/driver.out)" % run)
        return finish(run, rep)
    limit = drv["logkb"] * 1024
    workers = [w for w in WORKERS if os.path.exists(os.path.join(run, w + ".out"))]
    ops = {w: read_ops(run, w) for w in workers}
    starts = quiet_starts(run)

    rep.out("Soak of %d s, trace logs rotating at %d KiB (LogLevel 0x110)." % (drv["seconds"], drv["logkb"]))
    rep.out()

    # -- processes and handles
    rep.out("| Process | Path | Exit | Handles: before the DLL / loaded / block made / threads done / block deleted / "
            "unloaded | Seen by the driver every 10 s: first, min–max, last | Left behind |")
    rep.out("|---|---|---|---|---|---|")
    monitors = monitors_of(drv)
    for name in workers + monitors:
        c = drv["child"].get(name)
        if c is None:
            rep.fault("%s: the driver did not start it" % name)
            continue
        killed = c["killed"] == KILLED_ON_PURPOSE
        if (c["exit"] != 0 or c["killed"]) and not killed:
            rep.fault("%s ended with %d%s" % (name, c["exit"], " (killed)" if c["killed"] else ""))
        samples = [h for _, h in c["handles"]]
        # The samples while the threads run (not the one before the start, nor
        # the last monitor's after the applications left) must not climb.
        running = samples[1:-1] if name in monitors and not killed else samples[1:]
        if len(running) >= 4:
            half = len(running) // 2
            if min(running[half:]) > max(running[:half]) + 2:
                rep.fault("%s: the handle count climbs during the run: %s" % (name, running))
        outside = "%d, %d–%d, %d" % (samples[0], min(samples), max(samples), samples[-1]) if samples else "—"
        if name in monitors:
            own = "—"
            path = "monitor (KavStmMon.exe)"
            left = []
            wine_own = 0
            for new in drv["handle"].get(name, {}).get("new", []):
                mutex = PORT_MUTEX.search(new)
                if WINE_USER32.search(new):
                    wine_own += 1
                elif mutex:
                    left.append("its mutex of %s (still serving)" % mutex.group(1))
                else:
                    left.append(new)
                    rep.fault("%s: a handle left after the applications went: %s" % (name, new))
            if wine_own:
                left.append("%d of Wine's user32 (opened once)" % wine_own)
            left = "; ".join(left) or "none"
            if killed:
                left = "killed by the driver at %d ms" % c["handles"][-1][0]
        else:
            h, text, changes = worker_handles(run, name)
            path = PATH_OF[name]
            left = "none"
            if h is None:
                own = "—"
                rep.fault("%s printed no handle counts:\n%s" % (name, text[-2000:]))
            else:
                own = "%d / %d / %d / %d / %d / %d" % (h["start"], h["loaded"], h["created"], h["joined"],
                                                       h["deleted"], h["unloaded"])
                if h["deleted"] != h["loaded"] or changes["deleted"]:
                    rep.fault("%s: %d handles with the DLL loaded, %d after the block was deleted: %s" %
                              (name, h["loaded"], h["deleted"], changes["deleted"]))
                kept = changes["unloaded"]
                runtime = sorted(x.split(" ", 2)[2] for x in kept if x.startswith("new ")) == ["Event -", "Thread -"]
                if kept and not (runtime and len(kept) == 2):
                    rep.fault("%s: handles left after unloading the DLL: %s" % (name, kept))
                elif kept:
                    left = "after unloading: a thread handle and an event (the DLL's runtime)"
        rep.out("| %s | %s | %d | %s | %s | %s |" % (name, path, c["exit"], own, outside, left))
    rep.out()

    # -- the monitors killed and started again
    if drv.get("monitor_start_failures"):
        rep.fault("%d monitors did not start (see MON*.out)" % drv["monitor_start_failures"])
    if len(monitors) > 1:
        kills = kill_times(run)
        held = sum(len(HELD_ANSWERED.findall(open(os.path.join(run, m + ".out"), errors="replace").read()))
                   for m in monitors if os.path.exists(os.path.join(run, m + ".out")))
        nt = [w for w in workers if PATH_OF[w] == "monitor"]
        # The calls under way when a monitor was killed (the workers' clocks
        # start with the driver's within a few ms).
        cut = [o for w in nt for o in ops[w] if any(o["at"] < t < o["at"] + o["ms"] for t in kills)]
        rep.out("Monitors: %d, killed during the run at %s ms; requests that a new monitor found begun "
                "(under ST_HOLD), answered with -1 and did not send: %d. Calls under way at a kill: %d (%s)." %
                (len(monitors), ", ".join(str(t) for t in kills) or "—", held, len(cut),
                 codes_text(collections.Counter(o["result"] for o in cut)) or "none"))
        rep.out()

    # -- operations
    rep.out("| Process | Operation | Calls | Results | Longest call (ms) |")
    rep.out("|---|---|---|---|---|")
    totals = collections.Counter()
    for w in workers:
        by_kind = collections.defaultdict(list)
        for o in ops[w]:
            by_kind[o["kind"]].append(o)
        for k in KINDS:
            lst = by_kind.get(k, [])
            if not lst:
                continue
            if k == "scan":
                flags = collections.Counter(o["flag"] for o in lst)
                res = ", ".join("%s: %d" % (SCAN_CLASSES[f], flags[f]) for f in sorted(SCAN_CLASSES) if flags[f])
                if flags[6]:
                    rep.fault("%s: %d scanner buffers with bytes that no block of the printer had (see %s-scans.txt)"
                              % (w, flags[6], w))
                if flags[3] and PATH_OF[w] == "in-process":
                    rep.fault("%s: %d scanner buffers ending inside a block (see %s-scans.txt)" % (w, flags[3], w))
                longest = "—"
            else:
                res = codes_text(collections.Counter(o["result"] for o in lst))
                if k in ("io", "ioex"):
                    fl = collections.Counter(o["flag"] for o in lst if o["result"] == 0)
                    res += "; reply the status byte: %d, another byte: %d" % (fl[1], fl[2])
                m = max(o["ms"] for o in lst)
                longest = str(m)
                if m > HANG_MS:
                    rep.fault("%s: a %s call took %d ms" % (w, k, m))
            totals[k] += len(lst)
            rep.out("| %s | %s | %d | %s | %s |" % (w, k, len(lst), res, longest))
    rep.out()
    rep.out("Calls in all: %d (%s)." % (sum(v for k, v in totals.items() if k != "scan"),
                                         ", ".join("%s %d" % (k, totals[k]) for k in KINDS if k != "scan")))
    rep.out()

    # -- trace logs: nothing lost, every rotation complete
    rep.out("| Log | Written by | Generations (rotations) | Lines | Lines by code | Tagged exchanges: "
            "sent with 0 / found / lost; failed calls found | Resets: result 0 / RPN lines |")
    rep.out("|---|---|---|---|---|---|---|")
    for logdir, owners in TRACED_BY.items():
        owners = [o for o in owners if o in workers]
        if not owners:
            continue
        # The monitors' logs one after the other: an exchange is sent at most
        # once by all of them together.
        dirs = ["log-" + m for m in monitors] if logdir == "log-MON" else [logdir]
        lines, sizes, found, gens_in_all = [], [], collections.defaultdict(list), 0
        for n, d in enumerate(dirs):
            gens = sorted(glob.glob(os.path.join(run, "gen", d, "*.log")))
            if not gens:
                rep.fault("%s: no log was written" % d)
                continue
            gens_in_all += len(gens)
            killed = drv["child"].get(d[len("log-"):], {}).get("killed") == KILLED_ON_PURPOSE
            these, these_sizes = check_log(rep, d, gens, limit, killed)
            lines += these
            sizes += these_sizes
            bad = tags_in(these, found, n)
            if bad:
                rep.fault("%s: %d WDI lines whose count and dump do not agree" % (d, bad))
        if not lines:
            continue
        by_code = collections.Counter(l[2] for l in lines)
        sent_ok, lost, failed_found = check_exchanges(rep, logdir, owners, ops, found)
        resets_ok = sum(1 for w in owners for o in ops[w] if o["kind"] == "reset" and o["result"] == 0)
        # A network printer's reset can fail after its RPN line (no new connection): -2.
        resets_failed = sum(1 for w in owners for o in ops[w] if o["kind"] == "reset" and o["result"] == -2)
        rpn = by_code["RPN"]
        if PATH_OF[owners[0]] == "in-process" and not resets_ok <= rpn <= resets_ok + resets_failed:
            rep.fault("%s: %d resets gave 0 (%d gave -2), %d RPN lines" % (logdir, resets_ok, resets_failed, rpn))
        if PATH_OF[owners[0]] == "monitor" and rpn < resets_ok:
            rep.fault("%s: %d resets gave 0, only %d RPN lines" % (logdir, resets_ok, rpn))
        writer = "%s (%s)" % (", ".join(monitors) if logdir == "log-MON" else owners[0], ", ".join(owners))
        rep.out("| %s | %s | %d (%d), %d–%d bytes | %d | %s | %d / %d / %d; %d | %d / %d |" %
                (", ".join(dirs), writer, gens_in_all, gens_in_all - len(dirs), min(sizes), max(sizes), len(lines),
                 ", ".join("%s %d" % (c, n) for c, n in sorted(by_code.items())),
                 sent_ok, sent_ok - lost, lost, failed_found, resets_ok, rpn))
    if os.path.exists(os.path.join(run, "log-B", LOG)):
        rep.fault("log-B: the applications on Windows NT wrote a trace log (they open no port)")
    rep.out()

    # -- scanner transfers
    rep.out("| Port | Transfers started by the printer | Ended by the host (0C seen by the printer) | "
            "Buffers the applications took | " + " / ".join(SCAN_CLASSES[f] for f in sorted(SCAN_CLASSES)) + " |")
    rep.out("|---|---|---|---|---|")
    for port, p in sorted(drv["port"].items()):
        users = [w for w in workers if WORKERS[w] == port]
        scans = [o for w in users for o in ops[w] if o["kind"] == "scan"]
        n = collections.Counter(o["flag"] for o in scans)
        whole = {o["value"] for o in scans if o["flag"] == 1}
        if n[1] != len(whole):
            rep.fault("%s: %d transfers delivered twice" % (port, n[1] - len(whole)))
        ends = printer_scan_ends(pty, port)
        # Every exchange that the host ended with 0C left data in a buffer. On
        # the in-process path the one thread that reads status takes each; on
        # Windows NT a transfer that follows at once may overwrite the last.
        if ends is None:
            rep.fault("%s: no printer simulator log" % port)
        elif ends > len(scans) and PATH_OF[users[0]] == "in-process":
            rep.fault("%s: the printer saw %d transfers ended, the application took %d" % (port, ends, len(scans)))
        if any(v < 1 or v > p["scans"] for v in whole):
            rep.fault("%s: a transfer that the printer never sent" % port)
        rep.out("| %s | %d | %s | %d | %s |" % (port, p["scans"], ends, len(scans),
                                               " / ".join(str(n[f]) for f in sorted(SCAN_CLASSES))))
    rep.out()

    # -- the printer's faults, and recovery after each
    rep.out("| Port | Applications | Faults injected | Quiet stretches checked | Stretches without progress (held over from the fault before) "
            "| Device pulled out / plugged in / opened again by the host |")
    rep.out("|---|---|---|---|---|---|")
    for port, p in sorted(drv["port"].items()):
        users = [w for w in workers if WORKERS[w] == port]
        stalls = [s for s in drv["stall"] if s.startswith(port + " ")]
        if p["command_failures"]:
            rep.fault("%s: %d simulator commands not confirmed" % (port, p["command_failures"]))
        explained = 0
        for s in stalls:
            held = held_over(s, ops, starts)
            if held:
                explained += 1
                rep.note("held over from the fault before a quiet stretch: %s (%s)" % (s, "; ".join(held)))
            else:
                rep.fault("no progress in a quiet stretch: %s" % s)
        out, back, opened = replugs(pty, port)
        if back < out:
            rep.fault("%s: the device was pulled out %d times and plugged in %d" % (port, out, back))
        rep.out("| %s | %s | %s | %d | %d (%d) | %s |" % (port, ", ".join(users),
                                                           ", ".join("%s %d" % (k, v) for k, v in p["faults"].items()),
                                                           p["quiet"], len(stalls), explained,
                                                           "%d / %d / %d" % (out, back, opened) if out else "—"))
    rep.out()
    return finish(run, rep)


def finish(run, rep):
    if rep.notes:
        rep.out("Explained, not faults:")
        rep.out()
        for n in rep.notes:
            rep.out("- " + n)
        rep.out()
    if rep.faults:
        rep.out("Faults found:")
        rep.out()
        for f in rep.faults:
            rep.out("- " + f)
    else:
        rep.out("No fault found.")
    text = "\n".join(rep.lines) + "\n"
    with open(os.path.join(run, "summary.md"), "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return 1 if rep.faults else 0


def main(argv):
    if len(argv) == 3 and argv[1] == "capture":
        return capture(argv[2])
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
