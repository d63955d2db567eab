#!/usr/bin/env bash
# The soak under Wine: tests/soak/run.sh MINUTES (0.5 is half a minute).
#
# Three applications on the in-process path (each on a port of its own, A1 on
# COM5, A2 on COM6, A3 on the network printer NET1) and three on Windows NT,
# B1 and B2 sharing COM7 and B3 on COM8, both ports served by one
# KavStmMon.exe, five threads each, for MINUTES minutes, while the printer
# simulator drops the line, pulls the device out and plugs it in again, falls
# silent, goes off line, answers late and sends scanner data, and the driver
# kills the monitor and starts a new one. Then tests/soak/soak.py checks the
# operations, the handle counts, the trace logs and the scanner transfers,
# prints the figures and ends non-zero on any fault. Everything lands in the
# run directory.
#
# It runs in a Wine prefix, a pty directory and a wine server of its own, so
# that it disturbs no other run:
#   KAV_WINEPREFIX    (build/wineprefix-soak; made from build/wineprefix when missing)
#   KAV_PTY_DIR       (build/pty-soak)
#   KAV_NATIVE_BUILD  the build with the printer simulator and the shim (build/native)
#   KAV_SOAK_BUILD    the 32-bit Windows build (build/win32)
#   KAV_SOAK_DIR      the run directory (build/soak-run; emptied first)
#   KAV_SOAK_LOG_KB   MaxLogSize of the trace logs (64)
#   KAV_SOAK_NO_MONITOR=1  leaves the monitor's half out
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ $# -ne 1 ] || ! [[ "$1" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: tests/soak/run.sh MINUTES" >&2
  exit 2
fi
seconds=$(awk -v m="$1" 'BEGIN { s = int(m * 60 + 0.5); print (s < 10 ? 10 : s) }')

export KAV_WINEPREFIX=${KAV_WINEPREFIX:-$root/build/wineprefix-soak}
export KAV_PTY_DIR=${KAV_PTY_DIR:-$root/build/pty-soak}
export KAV_NATIVE_BUILD=${KAV_NATIVE_BUILD:-$root/build/native}
build=${KAV_SOAK_BUILD:-$root/build/win32}
run=$(realpath -m "${KAV_SOAK_DIR:-$root/build/soak-run}")
log_kb=${KAV_SOAK_LOG_KB:-64}
export WINEPREFIX=$KAV_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"

# What the soak runs, brought up to date.
if [ -f "$build/build.ninja" ]; then
  ninja -C "$build" kavsoak kavsoak98 KavStmMon KavLoif kavstat >/dev/null || { echo "soak: the Windows build failed" >&2; exit 1; }
fi
if [ -f "$KAV_NATIVE_BUILD/build.ninja" ]; then
  ninja -C "$KAV_NATIVE_BUILD" prnsim modemshim >/dev/null || { echo "soak: the native build failed" >&2; exit 1; }
fi
for f in "$build/bin/kavsoak.exe" "$build/bin/kavsoak98.exe" "$build/bin/KavStmMon.exe" "$build/bin/KavLoif.dll" "$build/bin/kavstat.exe" \
         "$KAV_NATIVE_BUILD/tests/prnsim/prnsim"; do
  [ -e "$f" ] || { echo "soak: $f is missing (build first: scripts/build.sh)" >&2; exit 1; }
done

# A prefix of its own: a copy of the project's (3 s), or a new one.
if [ ! -f "$KAV_WINEPREFIX/system.reg" ]; then
  if [ -f "$root/build/wineprefix/system.reg" ] && [ "$KAV_WINEPREFIX" != "$root/build/wineprefix" ]; then
    cp -a "$root/build/wineprefix" "$KAV_WINEPREFIX.tmp" && mv "$KAV_WINEPREFIX.tmp" "$KAV_WINEPREFIX"
  fi
fi
bash "$root/scripts/wine-prefix.sh" >/dev/null || { echo "soak: no Wine prefix" >&2; exit 1; }

rm -rf "$run"
mkdir -p "$run"
winrun="Z:${run//\//\\}"

server=$root/tests/system/wine-server.sh
capture_pid=
cleanup() {
  [ -n "$capture_pid" ] && { touch "$run/capture.stop"; wait "$capture_pid" 2>/dev/null; }
  bash "$server" stop
}
trap cleanup EXIT
bash "$server" start || { echo "soak: the wine server or the printer simulator did not start" >&2; exit 1; }

python3 "$root/tests/soak/soak.py" capture "$run" &
capture_pid=$!

extra=()
[ "${KAV_SOAK_NO_MONITOR:-0}" = 1 ] && extra=(--no-monitor)
echo "soak: $seconds s, run directory $run"
timeout $((seconds + 600)) bash "$root/cmake/wine-run.sh" "$build/bin/kavsoak.exe" drive "$winrun" "$seconds" "$log_kb" \
  "${extra[@]}" </dev/null >"$run/driver.out" 2>&1
rc=$?
cat "$run/driver.out"
touch "$run/capture.stop"
wait "$capture_pid"
capture_pid=
bash "$server" stop
trap - EXIT
if [ $rc -ne 0 ]; then
  echo "soak: the driver ended with $rc"
  for f in "$run"/*.out; do echo "== $f"; tail -n 20 "$f"; done
  exit 1
fi
python3 "$root/tests/soak/soak.py" check "$run" "$KAV_PTY_DIR"
