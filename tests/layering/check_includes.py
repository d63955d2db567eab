#!/usr/bin/env python3
"""Holds the product's folders to their layering (docs/architecture.md).

Reads the quoted include lines of every source in the product's folders and
fails on an include that reaches a folder its own may not use. An include
without a folder ("KavLoif.h", "messages.h") names the public headers, a
generated file or a file beside the includer, and is always allowed; so is a
folder this rule does not know (third-party headers come in angle brackets).

    check_includes.py [ROOT]     checks the tree at ROOT (default: this repository)
    check_includes.py --self-test
"""
import os
import re
import sys
import tempfile

# What each folder's sources may include besides their own folder. Bottom to
# top: a folder uses only folders below it, never one beside or above it.
MAY_USE = {
    "platform": set(),
    "base": {"platform"},
    "trace": {"platform", "base"},
    "port": {"platform", "base", "trace"},
    "commem": {"platform", "base", "trace"},
    "engine": {"platform", "base", "trace", "port", "commem"},
    "interface": {"platform", "base", "trace", "port", "commem", "engine"},
    "profile": {"base", "commem"},
    "cli": set(),
    "monitor": {"platform", "base", "trace", "port", "commem", "engine", "profile", "cli"},
    "tools": {"platform", "base", "trace", "port", "commem", "profile", "cli"},
    "sim": {"platform"},
}
# Single headers a folder may use from a folder it may not otherwise reach,
# each with its reason.
ALSO_MAY_USE = {
    # The simulation's serial device and the network driver read by one
    # COMMTIMEOUTS rule, a pure header with no Win32 call in it.
    ("sim", "port/comm_read_rule.h"),
}
SOURCE = (".h", ".hpp", ".c", ".cpp", ".cc", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def problems(root):
    found = []
    for folder, allowed in sorted(MAY_USE.items()):
        top = os.path.join(root, folder)
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith(SOURCE):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(1):
                            continue
                        target = m.group(1).split("/", 1)[0]
                        if target == folder or target not in MAY_USE or target in allowed:
                            continue
                        if (folder, m.group(1)) in ALSO_MAY_USE:
                            continue
                        where = os.path.relpath(path, root)
                        found.append(f"{where}:{number}: {folder}/ may not include {m.group(1)}")
    return found


def self_test():
    """The check finds a forbidden include, and passes the allowed ones."""
    cases = [
        # (file, its include, fails)
        ("commem/handoff.cpp", "port/port.h", True),
        ("tools/kavstat/kavstat.cpp", "monitor/port_name.h", True),
        ("monitor/main.cpp", "tools/common/command_line.h", True),
        ("port/port.cpp", "engine/direct.h", True),
        ("engine/direct.cpp", "port/port.h", False),
        ("monitor/main.cpp", "cli/command_line.h", False),
        ("commem/entry.h", "base/owned_handle.h", False),
        ("interface/exports.cpp", "KavLoif.h", False),
        ("tools/kavstat/kavstat.cpp", "port/port_names.h", False),
        ("sim/devices.cpp", "port/comm_read_rule.h", False),
        ("sim/devices.cpp", "port/port.h", True),
    ]
    bad = 0
    for path, include, fails in cases:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, os.path.dirname(path)))
            with open(os.path.join(root, path), "w") as f:
                f.write(f'// a source\n#include <vector>\n\n#include "{include}"  // why\n')
            got = problems(root)
            if bool(got) != fails:
                bad += 1
                print(f"self-test: {path} including {include}: expected {'a' if fails else 'no'} finding, got {got}")
            elif fails and not got[0].startswith(f"{path}:4: "):
                bad += 1
                print(f"self-test: the finding names the wrong line: {got[0]}")
    return bad == 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 0 if self_test() else 1
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
    found = problems(root)
    for p in found:
        print(p)
    if found:
        print(f"{len(found)} include(s) break the layering (docs/architecture.md)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
