#!/usr/bin/env bash
# Builds and runs every bench, then prints the tables of docs/performance.md:
#   - kav_bench, natively over the simulation with the real clock, in a build
#     without the sanitizers (build/bench-native);
#   - handoff_timing.exe, the real 32-bit DLL under Wine with
#     tests/system/testmonitor.exe serving its block (build/win32-bench), in a
#     Wine prefix of its own (build/wineprefix-bench);
#   - line_speed.exe, requests through KavStmMon.exe on the printer simulator
#     beside a program that owns a second simulator port (same prefix).
# Results go to build/bench-results/ (native.json, wine.jsonl, tables.md).
#   bash bench/run.sh [--native-only | --wine-only]
# BENCH_FILTER limits the native benches (a --benchmark_filter regex).
# The native run takes about three minutes, the Wine run about two.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
what=${1:-all}
bash scripts/setup.sh

out=build/bench-results
mkdir -p "$out"

if [ "$what" != --wine-only ]; then
  native=build/bench-native
  # RelWithDebInfo (-O2) is how the DLL itself is built.
  cmake -S . -B "$native" -G Ninja -DKAV_SANITIZE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/native-configure.log"
  ninja -C "$native" kav_bench | tail -n 1
  "$native/bench/kav_bench" --benchmark_filter="${BENCH_FILTER:-.}" \
    --benchmark_out="$out/native.json" --benchmark_out_format=json --benchmark_counters_tabular=true |
    tee "$out/native.txt"
fi

if [ "$what" != --native-only ]; then
  win=build/win32-bench
  cmake -S . -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" >"$out/win32-configure.log"
  ninja -C "$win" handoff_timing testmonitor line_speed KavStmMon KavLoif | tail -n 1
  export KAV_WINEPREFIX="$root/build/wineprefix-bench"
  if [ ! -f "$KAV_WINEPREFIX/system.reg" ]; then
    if [ -f build/wineprefix/system.reg ]; then
      cp -a build/wineprefix "$KAV_WINEPREFIX"  # a prepared prefix copies in seconds
    else
      bash scripts/wine-prefix.sh
    fi
  fi
  bash tests/system/wine-server.sh start
  status=0
  cmake/wine-run.sh "$win/bin/handoff_timing.exe" 10 >"$out/wine.jsonl" 2>/dev/null || status=$?
  [ $status -eq 0 ] && { cmake/wine-run.sh "$win/bin/line_speed.exe" 30 >>"$out/wine.jsonl" 2>/dev/null || status=$?; }
  bash tests/system/wine-server.sh stop
  cat "$out/wine.jsonl"
  [ $status -eq 0 ] || { echo "a Wine bench failed ($status)"; exit 1; }
fi

# The tables of what ran this time (a result file of the other half left
# from an earlier run is not mixed in).
native="-"
[ "$what" != --wine-only ] && [ -f "$out/native.json" ] && native="$out/native.json"
args=("$native")
[ "$what" != --native-only ] && [ -f "$out/wine.jsonl" ] && args+=("$out/wine.jsonl")
if [ ${#args[@]} -gt 1 ] || [ "$native" != "-" ]; then
  python3 bench/report.py "${args[@]}" | tee "$out/tables.md"
fi
