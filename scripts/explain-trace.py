#!/usr/bin/env python3
"""Prints lines of the library's trace log (KavStmMon.log) in words.

    explain-trace.py [--as-before FILE] LOG [FIRST [LAST]]

FIRST and LAST are 1-based line numbers (the lines that one step of the
demonstration added). Each line of the log is "time,CODE,thread,count[,bytes]":
WDI the bytes written to the printer, WDO how many went out, RDI a read of so
many bytes, RDO the bytes that came, RPN a printer reset. The bytes are named
as the stock profile of the simulator's printer model uses them; consecutive
single-byte reads are shown as one reply.

With --as-before, a monitor's take-up of a block (the real-time status
requests and the arming, with their answers) that FILE says was shown already,
with the very same answers, is told in one line; FILE keeps each take-up shown.
"""
import sys

REQUESTS = {
    "10 04 01": "real-time status request: printer",
    "10 04 02": "real-time status request: off-line cause",
    "10 04 03": "real-time status request: error",
    "10 04 04": "real-time status request: paper sensor",
    "1D 61 FF": "switch the automatic status on (every kind of change)",
    "1D 61 00": "switch the automatic status off",
    "10 05 02": "error recovery request (cancel the error)",
    "06": "scanner: send the next block",
    "0C": "scanner: transfer done",
}


def words(bits, names, none):
    said = [name for bit, name in names if bits & bit]
    return ", ".join(said) if said else none


def real_time(request, b):
    n = request.split()[-1]
    if n == "01":
        return "printer " + ("OFF LINE" if b & 0x08 else "on line")
    if n == "02":
        return words(b, [(0x04, "cover open"), (0x20, "paper out"), (0x40, "error")], "no cause to be off line")
    if n == "04":
        return words(b, [(0x60, "paper out"), (0x0C, "paper near end")], "paper ok")
    return "answer 0x%02X" % b


def auto_status(b):
    said = []
    if b[0] & 0x08:
        said.append("off line")
    if b[0] & 0x20:
        said.append("cover open")
    if b[1] & 0x40:
        said.append("error")
    if b[1] & 0x20 or b[2] & 0x0C:
        said.append("paper out")
    elif b[2] & 0x03:
        said.append("paper near end")
    return "automatic status: " + (", ".join(said) if said else "all well")


def reply(data, last_write):
    """Names what the printer sent after the last write."""
    if last_write in REQUESTS and last_write.startswith("10 04") and len(data) == 1:
        return "real-time status: " + real_time(last_write, data[0])
    parts, i = [], 0
    while i < len(data):
        b = data[i]
        if last_write != "06" and (b & 0x93) == 0x10 and i + 4 <= len(data):  # an automatic status
            parts.append(auto_status(data[i:i + 4]))
            i += 4
        elif last_write == "06" and i == 0:
            parts.append("the next scanner data block (%d bytes)" % len(data))
            break
        elif b in (0x37, 0x53):
            parts.append("the first scanner data block, sent unasked (%d bytes)" % (len(data) - i))
            break
        else:
            parts.append("0x%02X" % b)
            i += 1
    return "; ".join(parts)


TAKE_UP = ["10 04 01", None, "10 04 02", None, "10 04 04", None, "1D 61 FF", None]


def collapse_take_ups(out, seen_file):
    """Replaces each take-up already shown (same requests, same answers) by one line."""
    try:
        with open(seen_file) as f:
            seen = set(f.read().splitlines())
    except OSError:
        seen = set()
    result, i = [], 0
    while i < len(out):
        run = out[i:i + len(TAKE_UP)]
        if len(run) == len(TAKE_UP) and all(
                (want is None and arrow == "<-") or (arrow == "->" and data == want)
                for (_, arrow, data, _), want in zip(run, TAKE_UP)):
            key = " | ".join(data for _, _, data, _ in run)
            if key in seen:
                result.append((run[0][0], "..", "", "the take-up as before: the same requests, the same answers"))
            else:
                seen.add(key)
                result.extend(run)
            i += len(TAKE_UP)
        else:
            result.append(out[i])
            i += 1
    with open(seen_file, "w") as f:
        f.write("\n".join(sorted(seen)) + "\n")
    return result


def main():
    args = sys.argv[1:]
    seen_file = None
    if len(args) >= 2 and args[0] == "--as-before":
        seen_file, args = args[1], args[2:]
    sys.argv = [sys.argv[0]] + args
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], "rb") as f:
            lines = f.read().decode("latin-1").splitlines()
    except OSError as e:
        print("explain-trace: %s" % e, file=sys.stderr)
        return 1
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    last = int(sys.argv[3]) if len(sys.argv) > 3 else len(lines)
    out, pending, pending_time, last_write = [], [], "", ""
    last_read_ms = None

    def ms_of(t):  # "YYYYMMDDhhmmss.mmm" to milliseconds of the day
        try:
            return ((int(t[8:10]) * 60 + int(t[10:12])) * 60 + int(t[12:14])) * 1000 + int(t[15:18])
        except ValueError:
            return None

    def flush():
        nonlocal pending
        if pending:
            out.append((pending_time, "<-", " ".join("%02X" % b for b in pending), reply(pending, last_write)))
            pending = []

    for line in lines[max(first, 1) - 1:last]:
        f = line.split(",")
        if len(f) < 3:
            continue
        t = f[0]
        when = "%s:%s:%s" % (t[8:10], t[10:12], t[12:]) if len(t) >= 14 else t
        code = f[1]
        data = f[4].strip() if len(f) > 4 else ""
        if code == "RDO" and data:
            now = ms_of(t)
            # A pause on the line ends one reply: what follows is another.
            if pending and now is not None and last_read_ms is not None and now - last_read_ms > 20:
                flush()
            if not pending:
                pending_time = when
            pending += [int(x, 16) for x in data.split()]
            last_read_ms = now
        elif code == "WDI":
            flush()
            last_write = data
            out.append((when, "->", data, REQUESTS.get(data, "bytes of the application's direct exchange")))
        elif code == "RPN":
            flush()
            out.append((when, "**", "", "printer reset (a pulse on DTR)"))
    flush()
    if seen_file:
        out = collapse_take_ups(out, seen_file)
    for when, arrow, data, meaning in out:
        print("    trace | %s %s %-14s %s" % (when, arrow, data, meaning))
    if not out:
        print("    trace | (no port traffic)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
