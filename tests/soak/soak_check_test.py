#!/usr/bin/env python3
"""The soak's own checks (tests/soak/soak.py) on small made-up runs: a log
that a killed process leaves cut inside a line, and exchanges seen in the
logs of monitors that served one after the other. Each case names what it
shows; a check that let a fault through would pass a broken soak.

  soak_check_test.py        (the native test soak_checks)
"""
import collections
import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak  # noqa: E402  (the checks under test, beside this file)

LIMIT = 200  # MaxLogSize in bytes for these logs


def line(n, code="STD", tid="00000010", data=None):
    text = "20261225045000.%03d,%s,%s" % (n % 1000, code, tid) + ("," + data if data is not None else "")
    return text.encode() + b"\r\n"


def wdi(n, payload, tid="00000010"):
    return line(n, "WDI", tid, "%08X %s" % (len(payload), " ".join("%02X" % b for b in payload)))


def wdo(n, count, tid="00000010"):
    return line(n, "WDO", tid, "%08X" % count)


def rotated(first):
    """A generation that reached the limit with its last line."""
    data = b""
    n = first
    while len(data) < LIMIT:
        data += line(n)
        n += 1
    return data


PAYLOAD = len(b"B1T1#00000000:x\x10\x04\x01")  # the bytes of each exchange below


def op(worker, thread, seq, result, length=PAYLOAD, flag=1):
    return dict(thread=thread, kind="io", seq=seq, result=result, at=0, ms=0, len=length, flag=flag, value=0)


class CutLogTest(unittest.TestCase):
    CASES = [
        # name, generations, killed, a fault, notes, whole lines read from the newest
        ("whole lines", [rotated(0), line(50) + line(51)], False, False, 0, 2),
        ("a killed process's newest log cut inside a line", [rotated(0), line(50) + line(51)[:17]], True, False, 1, 1),
        ("a process that was not killed with its newest log cut", [rotated(0), line(50) + line(51)[:17]], False, True, 0, None),
        ("a killed process's rotated log cut inside a line", [rotated(0)[:-5], line(50)], True, True, 0, None),
        ("a cut that is not the last line", [line(1)[:10] + line(2)], True, True, 0, None),
    ]

    def test_cases(self):
        for name, gens, killed, faulty, notes, newest in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                paths = []
                for i, data in enumerate(gens):
                    paths.append(os.path.join(d, "%06d.log" % i))
                    with open(paths[-1], "wb") as f:
                        f.write(data)
                rep = soak.Report()
                lines, _ = soak.check_log(rep, "log-MON1", paths, LIMIT, killed)
                self.assertEqual(bool(rep.faults), faulty, rep.faults)
                self.assertEqual(len(rep.notes), notes, rep.notes)
                if newest is not None:
                    self.assertEqual(sum(1 for l in lines if l[0] == len(gens) - 1), newest)


class ExchangesAcrossMonitorsTest(unittest.TestCase):
    TAG = b"B1T1#%08d:"

    def found_in(self, logs):
        """logs: one list of (seq, length written) per monitor, in turn."""
        found = collections.defaultdict(list)
        for n, writes in enumerate(logs):
            lines = []
            for k, (seq, length) in enumerate(writes):
                payload = self.TAG % seq + b"x\x10\x04\x01"
                for raw in (wdi(2 * k, payload), wdo(2 * k + 1, len(payload) if length is None else length)):
                    m = soak.LINE.match(raw[:-2])
                    lines.append((0, m.group(1), m.group(2).decode(), m.group(3).decode(), m.group(4)))
            self.assertEqual(soak.tags_in(lines, found, n), 0)
        return found

    CASES = [
        # name, per monitor the exchanges written (seq, WDO count or None for whole), the worker's ops, faults
        ("each once, the cut one failed", [[(0, None), (1, None)], [(2, None)]],
         [op("B1", 1, 0, 0), op("B1", 1, 1, -1), op("B1", 1, 2, 0)], 0),
        ("the interrupted exchange sent again by the next monitor", [[(0, None), (1, None)], [(1, None)]],
         [op("B1", 1, 0, 0), op("B1", 1, 1, 0)], 1),
        ("0 from a monitor that never wrote it", [[(0, None)], []],
         [op("B1", 1, 0, 0), op("B1", 1, 1, 0)], 1),
        ("0 without its reply", [[(0, None)]], [op("B1", 1, 0, 0, flag=soak.NO_REPLY)], 1),
        ("written short", [[(0, 5)]], [op("B1", 1, 0, 0)], 1),
        ("written by nobody", [[(0, None), (7, None)]], [op("B1", 1, 0, 0)], 1),
    ]

    def test_cases(self):
        for name, logs, ops, faults in self.CASES:
            with self.subTest(name):
                rep = soak.Report()
                soak.check_exchanges(rep, "log-MON1, log-MON2", ["B1"], {"B1": ops}, self.found_in(logs))
                self.assertEqual(len(rep.faults), faults, rep.faults)


if __name__ == "__main__":
    unittest.main()
