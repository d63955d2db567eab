#!/usr/bin/env python3
"""Checks the P/Invoke declarations of bindings/dotnet/Native.cs against
include/KavLoif.h: the same seventeen functions, each with the same result,
parameter names in the same order, and the C# type that marshals each C type;
the records the exports fill, field by field; and the values of the VQL_
constants that the C# side copies.
  check_pinvoke.py KavLoif.h Native.cs"""
import re
import sys

# C type (and, for pointers that stand for one count, the C name) -> C# type.
SCALARS = {"int": "int", "void": "void", "unsigned short": "ushort", "unsigned char": "byte",
           "unsigned int": "uint", "const char*": "string", "const unsigned char*": "byte[]",
           "void*": "[In, Out] byte[]", "unsigned char**": "out IntPtr",
           "VQL_PORT_INFO*": "ref VQL_PORT_INFO", "const void*": "byte[]",
           "VQL_STATUS_FIELDS*": "ref VQL_STATUS_FIELDS"}


# The fourteen first exports and the three beyond them (VQLGetPortInfo, VQLWaitStatusChange,
# VQLDecodeStatus).
EXPORTS = 17


def cs_type(ctype, name):
    if ctype in SCALARS:
        return SCALARS[ctype]
    if ctype == "unsigned char*":
        return "ref byte" if name.endswith("Count") else "[In, Out] byte[]"
    if ctype == "unsigned int*":
        return "out uint" if name == "count" else "ref uint"
    raise SystemExit(f"no C# type known for C type '{ctype}' ({name})")


def c_functions(text):
    out = {}
    for m in re.finditer(r"^(\w[\w ]*?)\s+VQLAPI\s+(VQL\w+)\(([^)]*)\);", text, re.M):
        params = []
        for p in " ".join(m.group(3).split()).split(","):
            p = p.strip().replace(" *", "* ").replace("* *", "**")
            pm = re.match(r"(.*?)\s*(\w+)$", p)
            params.append((" ".join(pm.group(1).split()).replace(" *", "*"), pm.group(2)))
        out[m.group(2)] = (m.group(1).strip(), [(cs_type(t, n), n) for t, n in params])
    return out


def cs_functions(text):
    out = {}
    for m in re.finditer(r"\[DllImport\(([^\]]*)\)\]\s*public static extern (\w+) (VQL\w+)\(([^)]*)\);", text):
        attrs = m.group(1)
        if "CallingConvention.Cdecl" not in attrs or "CharSet.Ansi" not in attrs or "ExactSpelling = true" not in attrs:
            raise SystemExit(f"{m.group(3)}: every import is Cdecl, Ansi and ExactSpelling")
        params = []
        for p in re.split(r",(?![^\[]*\])", " ".join(m.group(4).split())):
            pm = re.match(r"(.*)\s+(\w+)$", p.strip())
            params.append((pm.group(1), pm.group(2)))
        out[m.group(3)] = (m.group(2), params)
    return out


# The records the exports fill: each C field, in order, as the C# field that marshals it.
STRUCTS = ("VQL_PORT_INFO", "VQL_STATUS_FIELDS")
FIELD_TYPES = {"unsigned int": "uint", "int": "int", "int[]": "int[]", "char[]": "string"}


def c_structs(text):
    out = {}
    for m in re.finditer(r"typedef struct (\w+) \{(.*?)\} \1;", text, re.S):
        fields = []
        for f in re.finditer(r"^\s*([\w ]+?)\s+(\w+)(\[\w+\])?;", m.group(2), re.M):
            fields.append((FIELD_TYPES[f.group(1) + ("[]" if f.group(3) else "")], f.group(2)))
        out[m.group(1)] = fields
    return out


def cs_structs(text):
    out = {}
    for m in re.finditer(r"public struct (\w+)\s*\{(.*?)\}", text, re.S):
        out[m.group(1)] = re.findall(r"public (\w+(?:\[\])?) (\w+);", m.group(2))
    return out


def constants_differ(header, cs):
    """The C# copies of the header's VQL_ constants whose values differ from it."""
    c = {m.group(1): int(m.group(2), 0) for m in
         re.finditer(r"^#define\s+(VQL_\w+)\s+\(?(-?(?:0x[0-9A-Fa-f]+|\d+))u?\)?", header, re.M)}
    out = []
    for decl in re.finditer(r"public const (?:int|uint) ([^;]+);", cs):
        for name, value in re.findall(r"(VQL_\w+) = (-?\w+)", decl.group(1)):
            if name not in c:
                out.append(f"{name}: not in the header")
            elif c[name] != int(value, 0):
                out.append(f"{name}: header {c[name]} but C# {value}")
    return out


def main():
    c = c_functions(open(sys.argv[1]).read())
    cs = cs_functions(open(sys.argv[2]).read())
    errors = []
    cst, csst = c_structs(open(sys.argv[1]).read()), cs_structs(open(sys.argv[2]).read())
    errors += constants_differ(open(sys.argv[1]).read(), open(sys.argv[2]).read())
    for name in STRUCTS:
        if cst.get(name) != csst.get(name):
            errors.append(f"struct {name}: header {cst.get(name)} but C# {csst.get(name)}")
    if len(c) != EXPORTS:
        errors.append(f"the header declares {len(c)} functions, not {EXPORTS}")
    for name in sorted(set(c) | set(cs)):
        if name not in cs:
            errors.append(f"{name}: no P/Invoke declaration")
        elif name not in c:
            errors.append(f"{name}: declared in C# but not in the header")
        elif c[name] != cs[name]:
            errors.append(f"{name}: header {c[name]} but C# {cs[name]}")
    for e in errors:
        print(e)
    if errors:
        sys.exit(1)
    print(f"{len(c)} P/Invoke declarations and {len(STRUCTS)} records match the header")


main()
