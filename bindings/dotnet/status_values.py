#!/usr/bin/env python3
"""Writes the KAV_ constants of KavLoifStatus.h as C# (StatusValues.g.cs), so
that the .NET library's values are the header's, whatever their numbers.
  status_values.py KavLoifStatus.h OUT.cs"""
import re
import sys

header, out = sys.argv[1], sys.argv[2]
lines = []
for m in re.finditer(r"^#define\s+(KAV_\w+)\s+\(?(-?(?:0x[0-9A-Fa-f]+|\d+))(u?)\)?", open(header).read(), re.M):
    name, value, unsigned = m.groups()
    lines.append(f"        public const {'uint' if unsigned else 'int'} {name} = {value};")
if len(lines) < 10:
    raise SystemExit(f"{header}: too few KAV_ values ({len(lines)}); has its form changed?")
text = ("// Generated from KavLoifStatus.h by status_values.py; do not edit.\n"
        "namespace KavLoif\n{\n    public static class StatusValues\n    {\n" + "\n".join(lines) + "\n    }\n}\n")
open(out, "w").write(text)
