#!/usr/bin/env bash
# The printer simulator and the modem-line shim without Wine: a host program
# (tests/modemshim/shimcheck, 64-bit and 32-bit) opens a simulated port with
# the shim preloaded, pulses DTR, sets and reads the lines, asks for the
# real-time status; the test changes the printer's lines through the control
# file, checks that the shim hides the machine's serial devices, and finally
# stops the simulator with the stop command.
#   selftest.sh PRNSIM SHIM_BUILD_DIR
set -u
prnsim=$1 shim=$2
unset LD_PRELOAD
dir=$(mktemp -d /tmp/prnsim-selftest.XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
log=$dir/sim-COM5.log

fail() {
  echo "FAIL: $*"
  echo "--- simulator log"; cat "$log" 2>/dev/null
  echo "--- simulator output"; cat "$dir/out" 2>/dev/null
  exit 1
}

env -u LD_PRELOAD "$prnsim" --dir "$dir" --pid-file "$dir/pid" --tcp NET1 COM5 >"$dir/out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do [ -s "$dir/pid" ] && break; sleep 0.05; done
[ -s "$dir/pid" ] || fail "the simulator did not start"
[ "$(readlink "$dir/COM5")" = "$(grep -o '/dev/pts/[0-9]*' "$log" | head -n 1)" ] || fail "COM5 does not lead to the pty"

export KAV_PTY_DIR=$dir
with_shim() { LD_PRELOAD="$shim/\$LIB/libkavmodem.so" "$@"; }

# Appends commands and waits until the simulator has logged the mark after them.
marks=0
command_of() {
  local port=$1
  shift
  marks=$((marks + 1))
  printf '%s\n' "$@" "mark self-$marks" >>"$dir/sim-$port.ctl"
  for _ in $(seq 1 200); do
    grep -q " mark self-$marks\$" "$dir/sim-$port.log" && return 0
    sleep 0.01
  done
  fail "no mark after: $*"
}
command() { command_of COM5 "$@"; }

# Each build twice: the host closes the port and opens it again.
for bits in 64 32 64 32; do
  with_shim "$shim/shimcheck$bits" "$dir/COM5" talk || fail "talk, $bits-bit"
done
command ""
[ "$(grep -c ' pulse ' "$log")" = 4 ] || fail "four DTR pulses"
[ "$(grep -c ' reset$' "$log")" = 4 ] || fail "four resets"
[ "$(grep -c ' rx 100401$' "$log")" = 4 ] || fail "four status requests"
[ "$(grep -c ' tx 12$' "$log")" = 4 ] || fail "four status bytes"
awk '$2 == "pulse" && ($3 < 1000 || $3 >= 10000) { bad = 1 } END { exit bad }' "$log" || fail "pulse widths"

# The printer's lines (DSR 100, carrier detect 040, CTS 020, RING 080).
with_shim "$shim/shimcheck64" "$dir/COM5" lines 120 || fail "lines at the start"
command "dsr 0" "dcd 1" "ri 1"
with_shim "$shim/shimcheck32" "$dir/COM5" lines 0E0 || fail "DSR low, carrier detect and RING high"
command "dsr auto" "dcd 0" "ri 0" "offline 1"
with_shim "$shim/shimcheck64" "$dir/COM5" lines 020 || fail "off line: DSR low"
command "offline 0"
with_shim "$shim/shimcheck64" "$dir/COM5" lines 120 || fail "on line again"
"$shim/shimcheck64" "$dir/COM5" lines 120 2>/dev/null && fail "a pty without the shim has modem lines"

# The machine's own serial devices are hidden from every process with the shim.
with_shim "$shim/shimcheck64" "$dir/COM5" hidden || fail "64-bit: /dev/ttyS0 visible"
with_shim "$shim/shimcheck32" "$dir/COM5" hidden || fail "32-bit: /dev/ttyS0 visible"

# The device pulled out and plugged in again: a host that holds the port open
# gets a hang-up (its writes and line requests fail), the link is gone, and it
# comes back to a new pty that works as the old one did.
with_shim python3 - "$dir/COM5" "$log" <<'PY' || fail "the port held open across the unplugging"
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, 0x5415, struct.pack("i", 0))  # TIOCMGET, answered by the shim
with open(sys.argv[1].rsplit("/", 1)[0] + "/sim-COM5.ctl", "a") as ctl:
    ctl.write("replug 400\n")
for _ in range(200):
    if " unplugged " in open(sys.argv[2]).read():
        break
    time.sleep(0.01)
else:
    sys.exit("not unplugged")
for what, call in (("write", lambda: os.write(fd, b"\x10\x04\x01")),
                   ("TIOCMGET", lambda: fcntl.ioctl(fd, 0x5415, struct.pack("i", 0)))):
    try:
        call()
        sys.exit(what + " worked on the pulled device")
    except OSError:
        pass
os.close(fd)
PY
[ -e "$dir/COM5" ] && fail "the link stays while the device is out"
with_shim "$shim/shimcheck64" "$dir/COM5" talk 2>/dev/null && fail "a pulled device opens"
for _ in $(seq 1 100); do grep -q ' plugged-in ' "$log" && break; sleep 0.02; done
new=$(grep ' plugged-in ' "$log" | tail -n 1 | awk '{ print $3 }')
[ -n "$new" ] && [ "$(readlink "$dir/COM5")" = "$new" ] || fail "COM5 leads to the new pty"
with_shim "$shim/shimcheck32" "$dir/COM5" talk || fail "talk after plugging in"
with_shim "$shim/shimcheck64" "$dir/COM5" lines 120 || fail "lines after plugging in"

# The network printer's faults: a reply cut by a reset after its first
# byte, and packets lost both ways (no reply, no new connection taken up,
# nothing closed) until the loss ends.
net() {
  python3 - "$(cat "$dir/sim-NET1.addr")" "$1" <<'PY'
import socket, sys, time
host, port = sys.argv[1].strip().split(":")
ask = bytes([0x10, 0x04, 0x01])
def connect():
    return socket.create_connection((host, int(port)), timeout=2)
def reply(s, wait):
    s.settimeout(wait)
    got = b""
    try:
        while True:
            b = s.recv(16)
            if not b:
                return got, "closed"
            got += b
    except socket.timeout:
        return got, "open"
    except ConnectionResetError:
        return got, "reset"
step = sys.argv[2]
if step == "plain":
    s = connect(); s.sendall(ask)
    got, how = reply(s, 0.5)
    sys.exit(0 if len(got) == 1 and how == "open" else 1)
if step == "cut":
    s = connect(); s.sendall(ask + ask)
    got, how = reply(s, 1.0)
    sys.exit(0 if len(got) == 1 and how == "reset" else 1)
if step == "lost":
    s = connect(); s.sendall(ask)
    got, how = reply(s, 0.7)
    if got or how != "open":
        sys.exit(1)
    # The loss ends (the test says so in the control file meanwhile): the
    # connection that waited is taken up and answered.
    print("waiting", flush=True)
    sys.stdin.readline()
    s.sendall(ask)
    got, how = reply(s, 1.0)
    sys.exit(0 if len(got) >= 1 and how == "open" else 1)
PY
}
nlog=$dir/sim-NET1.log
[ -s "$dir/sim-NET1.addr" ] || fail "no address for NET1"
net plain </dev/null || fail "NET1 answers a status request"
command_of NET1 "reset-mid-reply 1"
net cut </dev/null || fail "NET1 cuts a reply after its first byte with a reset"
grep -q ' reset-mid-reply$' "$nlog" || fail "the cut reply is logged"
command_of NET1 "reset-mid-reply 0"
net plain </dev/null || fail "NET1 answers whole again"
accepts=$(grep -c ' accept$' "$nlog")
command_of NET1 "drop 1"
coproc LOST { net lost; }
read -r -t 5 said <&"${LOST[0]}" || fail "no answer while the packets are lost"
[ "$said" = waiting ] || fail "a reply or a close while the packets are lost"
[ "$(grep -c ' accept$' "$nlog")" = "$accepts" ] || fail "a connection taken up while the packets are lost"
command_of NET1 "drop 0"
echo go >&"${LOST[1]}"
wait "$LOST_PID" || fail "NET1 answers again once the loss ends"

command "bogus 1"
grep -q ' bad bogus 1$' "$log" || fail "an unknown command is logged as bad"

printf 'stop\n' >>"$dir/sim-COM5.ctl"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
kill -0 "$pid" 2>/dev/null && fail "the stop command did not end the simulator"
wait "$pid" || fail "the simulator ended with an error"
pid=
for f in COM5 sim-COM5.modem sim-COM5.ctl pid; do [ -e "$dir/$f" ] && fail "$f left behind"; done
tail -n 1 "$log" | grep -q ' stop$' || fail "the log ends with stop"
echo "prnsim self-test passed"
