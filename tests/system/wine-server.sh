#!/usr/bin/env bash
# Starts (and warms) or stops the wine server of the project's prefix, with
# the printer simulator behind the COM ports of the system tests.
#
# start: the printer simulator (tests/prnsim, from the native build) on its
#        ptys, the COM claims of scripts/wine-ports.sh in the registry (the
#        server restarts when they had to be written), the server with the
#        modem-line shim preloaded, and no com link to a real serial device.
# stop:  the server, then the simulator (in this order, so that no port that
#        Wine still holds loses its far end).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX=${KAV_WINEPREFIX:-$here/build/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=d;mshtml=d"
source "$here/scripts/wine-ports.sh"
kav_preload

prnsim_pidfile="$KAV_PTY_DIR/prnsim.pid"

prnsim_stop() {
  [ -s "$prnsim_pidfile" ] || return 0
  local pid
  pid=$(cat "$prnsim_pidfile")
  # Only the simulator that the file names, and only while it is one.
  if [[ "$pid" =~ ^[0-9]+$ ]] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = prnsim ]; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 60); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$prnsim_pidfile"
}

prnsim_start() {
  local bin="$KAV_NATIVE_BUILD/tests/prnsim/prnsim"
  prnsim_stop
  if [ ! -x "$bin" ]; then
    echo "wine-server.sh: no printer simulator at $bin (build the native tree first)" >&2
    return 1
  fi
  mkdir -p "$KAV_PTY_DIR"
  rm -f "$KAV_PTY_DIR"/sim-*.modem  # state left by a simulator that was killed
  # Detached, holding none of ctest's pipes, and without the shim (a
  # native program with the sanitizers of its own).
  local tcp="" p
  for p in $KAV_SIM_NET_PORTS; do tcp="$tcp --tcp $p"; done
  env -u LD_PRELOAD setsid "$bin" --dir "$KAV_PTY_DIR" --pid-file "$prnsim_pidfile" $tcp $KAV_SIM_PORTS \
    </dev/null >"$KAV_PTY_DIR/prnsim.out" 2>&1 &
  for _ in $(seq 1 100); do
    [ -s "$prnsim_pidfile" ] && return 0
    sleep 0.05
  done
  echo "wine-server.sh: the printer simulator did not start:" >&2
  cat "$KAV_PTY_DIR/prnsim.out" >&2
  return 1
}

server_start() {
  wineserver -p5 </dev/null >/dev/null 2>&1
  # The first program pays the cold start; later ones start warm.
  timeout 120 wine cmd /c exit </dev/null >/dev/null 2>&1
}

server_stop() {
  wineserver -k </dev/null >/dev/null 2>&1
  wineserver -w </dev/null >/dev/null 2>&1
}

# Wine links the COM names when its server starts.
sim_ports_linked() {
  local p
  for p in $KAV_SIM_PORTS; do
    [ "$(readlink "$WINEPREFIX/dosdevices/${p,,}")" = "$KAV_PTY_DIR/$p" ] || return 1
  done
}

case "$1" in
  start)
    prnsim_start
    if kav_register_ports; then server_stop; fi
    server_start
    if ! sim_ports_linked; then
      server_stop
      server_start
    fi
    kav_strip_real_ports
    exit 0 ;;
  stop)
    server_stop
    prnsim_stop
    exit 0 ;;
esac
