#!/usr/bin/env bash
# Builds every target: the native library with the simulation and the unit
# tests (ASan/UBSan), and the 32-bit and 64-bit DLLs with their tools and
# system tests. Creates the Wine prefix once.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh

configure() {  # dir, extra cmake arguments
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    echo "== configuring $dir"
    cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  fi
}
mkdir -p build
configure build/native
configure build/win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake"
configure build/win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake"
# The first build of all three takes 3 to 5 minutes; later ones only rebuild what changed.
for d in native win32 win64; do
  echo "== building $d"
  if [ -t 1 ]; then
    ninja -C "build/$d"  # on a terminal: ninja's own progress line
  else
    # The last line when it builds; the failing commands and their messages when not.
  if ! ninja -C "build/$d" >"build/$d.build.log" 2>&1; then
    grep -E -A12 '^FAILED:' "build/$d.build.log" | head -n 80
    exit 1
  fi
  tail -n 1 "build/$d.build.log"
  fi
done
bash scripts/wine-prefix.sh
