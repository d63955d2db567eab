#!/usr/bin/env bash
# The .NET side for Windows: the C# example compiles with mono's mcs against
# the .NET library KavLoif.Net.dll, and the library's P/Invoke declarations
# match include/KavLoif.h. (The library itself runs in the native tree's
# dotnet_library test, over the simulation.)
#   check-dotnet.sh SOURCE_DIR WORK_DIR KavLoif.Net.dll
set -euo pipefail
src=$1 work=$2 assembly=$3
rm -rf "$work"
mkdir -p "$work"
mcs -warnaserror -target:exe -r:"$assembly" -out:"$work/example_dotnet.exe" "$src/examples/dotnet/Example.cs"
python3 "$src/tests/system/check_pinvoke.py" "$src/include/KavLoif.h" "$src/bindings/dotnet/Native.cs"
