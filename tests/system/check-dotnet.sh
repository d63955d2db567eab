#!/usr/bin/env bash
# The .NET declarations: KavLoif.cs and the C# example compile with mono's
# mcs (as a library, and as the example program with it), and the
# declarations' signatures match include/KavLoif.h.
#   check-dotnet.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
mcs -warnaserror -target:library -out:"$work/KavLoif.Native.dll" "$src/examples/dotnet/KavLoif.cs"
mcs -warnaserror -target:exe -out:"$work/example_dotnet.exe" "$src/examples/dotnet/KavLoif.cs" \
  "$src/examples/dotnet/Example.cs"
python3 "$src/tests/system/check_pinvoke.py" "$src/include/KavLoif.h" "$src/examples/dotnet/KavLoif.cs"
