#!/usr/bin/env bash
# The main job: builds the library and runs the whole system under Wine on the
# built-in printer simulator. The status monitor KavStmMon serves a virtual
# COM port, kavstat shows what an application sees, the printer goes off line
# and out of paper and comes back, and every step shows the bytes that went
# over the line, from the library's own trace log, in words. A step that
# fails ends the demonstration with its exit code.
set -Eeuo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
port=${KAV_DEMO_PORT:-COM5}
step="setup"
trap 'rc=$?; echo "demo: the step \"$step\" failed (exit $rc)" >&2; exit $rc' ERR
# KAV_DEMO_BIN names another build's bin folder (then nothing is built here).
if [ -z "${KAV_DEMO_BIN:-}" ]; then
  echo "== preparing: the packages, the three builds and the Wine prefix (quick when all is there; on a"
  echo "   fresh machine 5 to 10 minutes, each part says when it starts)"
  bash scripts/build.sh
fi

export WINEPREFIX=${KAV_WINEPREFIX:-$root/build/wineprefix}
source scripts/wine-ports.sh
run=("$root/cmake/wine-run.sh")
bin=${KAV_DEMO_BIN:-$root/build/win32/bin}
demo=${KAV_DEMO_DIR:-$root/build/demo}
mkdir -p "$demo/log"
rm -f "$demo/log/"*.log "$demo/scan.bin" "$demo/monitor.out" "$demo/take-ups"
winpath() { echo "Z:${1//\//\\}"; }
key='HKLM\Software\KAVRO\ZU ORB'

monitor_pid=
cleanup() {
  [ -n "$monitor_pid" ] && kill "$monitor_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  for v in LogPath LogLevel MaxLogSize; do "${run[@]}" reg delete "$key" /v $v /f >/dev/null 2>&1 || true; done
  bash tests/system/wine-server.sh stop
}
bash tests/system/wine-server.sh start
trap cleanup EXIT

ctl=$KAV_PTY_DIR/sim-$port.ctl
simlog=$KAV_PTY_DIR/sim-$port.log
log=$demo/log/KavStmMon.log

# Bold titles on a terminal only.
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; else bold= plain=; fi
say() {
  step=$1
  printf '\n%s== %s%s\n' "$bold" "$1" "$plain"
}
note() { printf '%s\n' "$@" | sed 's/^/   /'; }
# Tells the printer simulator what to do, and waits until it has done it.
printer() {
  local mark="demo-$$-$RANDOM"
  printf '%b\nmark %s\n' "$1" "$mark" >>"$ctl"
  for _ in $(seq 1 250); do grep -q " mark $mark\$" "$simlog" && return 0; sleep 0.02; done
  echo "the printer simulator did not answer" >&2
  return 1
}
kavstat() {
  printf '   $ kavstat %s\n' "$*"
  "${run[@]}" "$bin/kavstat.exe" "$@" 2>&1 | tr -d '\r' | sed 's/^/     /'
}
# What the monitor and the line did since the last look.
mon_seen=0
trace_seen=0
show() {
  sleep "${1:-0.3}"
  local lines
  lines=$(wc -l <"$demo/monitor.out")
  if [ "$lines" -gt "$mon_seen" ]; then
    sed -n "$((mon_seen + 1)),${lines}p" "$demo/monitor.out" | tr -d '\r' | sed 's/^/  monitor | /'
    mon_seen=$lines
  fi
  [ -f "$log" ] || return 0
  lines=$(wc -l <"$log")
  if [ "$lines" -gt "$trace_seen" ]; then
    python3 scripts/explain-trace.py --as-before "$demo/take-ups" "$log" "$((trace_seen + 1))" "$lines"
    trace_seen=$lines
  fi
}

say "What runs here"
note "KavLoif.dll is the port library of a receipt-printer status system. On Windows NT (every" \
     "Windows in use today) an application never opens the printer port itself: it calls the DLL, the" \
     "DLL raises a request in a shared-memory \"communication block\" (VQSTMComMem$port), and the" \
     "status monitor KavStmMon, which owns the port, carries it out and posts the printer's status." \
     "" \
     "Here the printer is a simulated receipt printer (tests/prnsim) behind $port, a pseudo terminal" \
     "that Wine sees as a serial port. kavstat plays the application: each call creates the block with" \
     "the model printer's scripts, asks, and deletes the block again. Lines marked \"monitor |\" are" \
     "what the monitor reports; lines marked \"trace |\" are the monitor's trace log" \
     "(build/demo/log/KavStmMon.log): the bytes that went to (->) and came from (<-) the printer." \
     "Each take-up of a block (the real-time status requests and the arming) is shown in full once;" \
     "later ones with the very same answers say \"as before\"."

# Port traffic to the trace log: the registry settings that the monitor reads at its start.
"${run[@]}" reg add "$key" /v LogPath /d "$(winpath "$demo/log")" /f >/dev/null 2>&1
"${run[@]}" reg add "$key" /v LogLevel /t REG_DWORD /d 0x110 /f >/dev/null 2>&1
"${run[@]}" reg add "$key" /v MaxLogSize /t REG_DWORD /d 1024 /f >/dev/null 2>&1
printer "offline 0\ncover 0\npaper-out 0\nnear-end 0\nerror 0\nsilent 0\nclear-replies\ndsr auto"

say "1. The status monitor takes up the port"
# The metrics endpoint on a free loopback port.
metrics=127.0.0.1:$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
note "\$ KavStmMon $port --metrics $metrics   (in the background)"
"${run[@]}" "$bin/KavStmMon.exe" "$port" --metrics "$metrics" --seconds 300 >"$demo/monitor.out" 2>&1 &
monitor_pid=$!
for _ in $(seq 1 100); do grep -q "serving $port" "$demo/monitor.out" 2>/dev/null && break; sleep 0.05; done
if ! grep -q "serving $port" "$demo/monitor.out" 2>/dev/null; then
  sed 's/^/  monitor | /' "$demo/monitor.out" >&2
  false  # the monitor did not start: the step fails
fi
show 0

say "2. An application asks for the printer's status"
kavstat "$port" status
note "" "Whenever an application creates the block, the monitor takes it up: it opens the port, reads" \
     "the real-time status (three requests 10 04 n, one answer byte each) and switches the printer's" \
     "automatic status on (1D 61 FF). The application's first status request asks for that arming" \
     "once more. From then on the printer reports every change by itself, the monitor posts it into" \
     "the block, and a status read is only a copy out of shared memory."
show
kavstat --json "$port" status
show

say "3. The printer goes off line, runs out of paper, and comes back"
note "kavstat watches the status (it polls VQLGetStatus every 20 ms and prints each change) while" \
     "the printer is switched off line, switched back, and runs out of paper."
served() { grep -c "serving VQSTMComMem$port" "$demo/monitor.out" || true; }
# Waits until the monitor has taken up a block once more than `before` times.
taken_up() {
  for _ in $(seq 1 100); do [ "$(served)" -gt "$1" ] && return 0; sleep 0.05; done
}
before=$(served)
"${run[@]}" "$bin/kavstat.exe" "$port" watch 6 2>&1 | tr -d '\r' | sed 's/^/     /' &
watcher=$!
taken_up "$before"
sleep 0.8
note "(the block as a third process sees it meanwhile: kavblock $port)"
"${run[@]}" "$bin/kavblock.exe" "$port" 2>&1 | tr -d '\r' | grep -E 'request flags|state flags|monitor interval|last result' |
  sed 's/^/     /'
printer "offline 1"; sleep 1
printer "offline 0"; sleep 1
printer "paper-out 1"; sleep 1
note "(meanwhile a monitoring system scrapes the monitor: curl -s http://$metrics/metrics)"
curl -s "http://$metrics/metrics" | grep -E '^kavloif_(status_available|printer_online|paper|status_changes_total)\{' |
  sed 's/^/     /'
printer "paper-out 0"; sleep 0.5
wait "$watcher"
note "" "Switched off line, the printer lowers DSR: the monitor has no status to give (ST_NO_STATUS)," \
     "and VQLGetStatus answers -1; back on line, the monitor arms the automatic status again. Paper" \
     "out is a status the printer reports itself (18 20 0C 00). After a second without a word from" \
     "the printer the monitor checks it with the real-time status requests (the block's monitor" \
     "interval, 1000 ms here)."
show

say "4. A direct exchange"
note "The application sends bytes of its own and reads the reply: here the real-time status request" \
     "for the paper sensor (10 04 04); the printer answers one byte. The monitor sends the block's" \
     "prelude (10 04 01) first and throws its answer away; afterwards it arms the automatic status" \
     "again, so that a report that came during the exchange is sent once more."
kavstat "$port" send 10 04 04 --read 1
show

say "5. A printer error, and a reset"
printer "error 1"
kavstat "$port" status
kavstat "$port" reset
note "The reset is a pulse on DTR; the DLL waits 1.5 s for the printer to come back, then asks the" \
     "monitor to arm the automatic status again."
kavstat "$port" status
show

say "6. Scanner data"
note "The printer's scanner sends three blocks; the monitor's status reader recognises the first" \
     "one, asks for each further block (06) and ends the transfer (0C); the data lands in the" \
     "application's scanner buffer (VQLSCNCreateComMem), and kavstat writes it to a file."
printf '   $ kavstat %s scan build/demo/scan.bin\n' "$port"
("${run[@]}" "$bin/kavstat.exe" "$port" scan "$(winpath "$demo/scan.bin")" --wait 10 2>&1 | tr -d '\r' |
  sed 's/^/     /') &
scanner=$!
before=$(served)
taken_up "$before"
sleep 0.8
# A "7" block (ends with a zero byte; more follow), an "S" block (five counted bytes), the last "7" block.
printer "scan 370101474F4F4400 5302010500204441592D 3703003132333400"
wait "$scanner"
note "scan.bin: $(od -An -tx1 "$demo/scan.bin" | tr -s ' \n' ' ')" \
     "" "The first block's byte 1 (01 on the line) is stored as FF: the status reader took that byte" \
     "when it recognised the start of scanner data, before the transfer began, so the transfer does" \
     "not have it and stores FF in its place. Every other byte is as the printer sent it."
show

say "The trace log"
note "$(wc -l <"$log") lines in build/demo/log/KavStmMon.log, written by the monitor's port driver:" \
     "WDI/WDO a write and its count, RDI/RDO a read and the bytes that came, RPN a reset. The first" \
     "lines as they stand:"
head -n 8 "$log" | tr -d '\r' | sed 's/^/     /'
note "" "Done. The monitor stops with the demonstration."
