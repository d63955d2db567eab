#!/usr/bin/env bash
# The command lines of the shipped programs under Wine: --help on the
# standard output with exit 0, --version, and every bad option or value
# refused with its message and exit 2 before anything is made or waited for.
# Each case may take at most a few seconds: a value taken as "for ever" fails
# by its time limit instead of hanging the run.
#   check-cli.sh BIN_DIR PROJECT_VERSION
set -u
bin=$1 version=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
run=("$here/cmake/wine-run.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"; [ -n "${monitor:-}" ] && kill "$monitor" 2>/dev/null; wait 2>/dev/null' EXIT
failed=0 passed=0
port=CLI$$   # a name no other test uses; the monitor cases below need a COM name
com=COM$((200 + $$ % 50))

# name | program | arguments | exit code | stream (out, err) | extended regex the stream must match
cases=(
  "kavstat help|kavstat|--help|0|out|^Usage: kavstat"
  "kavstat version|kavstat|--version|0|out|^kavstat $version"
  "kavstat unknown option|kavstat|--bogus COM5|2|err|not expected: --bogus"
  "kavstat no port|kavstat||2|err|PORT is required"
  "kavstat unknown command|kavstat|COM5 frobnicate|2|err|not expected: frobnicate"
  "kavstat watch not a number|kavstat|COM5 watch abc|2|err|SECONDS: \"abc\" is not a whole number"
  "kavstat watch wraps|kavstat|COM5 watch 4294968|2|err|from 0 to 4294967"
  "kavstat wait negative|kavstat|--wait -1 COM5|2|err|--wait: \"-1\" is not a whole number"
  "kavstat wait in hex|kavstat|--wait 0x10 COM5|2|err|--wait: \"0x10\""
  "kavstat read not a number|kavstat|COM5 send 10 --read abc|2|err|--read: \"abc\""
  "kavstat read missing|kavstat|COM5 send 10 04 --read|2|err|--read"
  "kavstat read too large|kavstat|COM5 send 10 --read 1048577|2|err|from 0 to 1048576"
  "kavstat timeout not a number|kavstat|COM5 send 10 --timeout abc|2|err|--timeout: \"abc\""
  "kavstat send not hex|kavstat|--wait 3600000 COM5 send ZZ|2|err|\"ZZ\" is not hex bytes"
  "kavstat send odd digit|kavstat|--wait 3600000 COM5 send 1D6|2|err|\"1D6\" is not hex bytes"
  "kavstat scan without file|kavstat|COM5 scan|2|err|FILE is required"
  "kavstat scan size zero|kavstat|COM5 scan x.bin --size 0|2|err|--size: \"0\""
  "kavstat scan wait not a number|kavstat|COM5 scan x.bin --wait abc|2|err|--wait: \"abc\""
  "kavstat port with backslash|kavstat|COM5\\x status|2|err|port name \"COM5\\\\x\" holds a backslash"
  "kavstat port too long|kavstat|COM$(printf '1%.0s' $(seq 1 107))|2|err|longer than 109 characters"
  "kavstat usage error as JSON|kavstat|--json COM5 send ZZ|2|out|^\\{\"version\":1,.*\"error\":\\{\"kind\":\"usage\",\"exitCode\":2\\}"
  "kavstat suggests the monitor|kavstat|--wait 0 $com|3|err|start \"KavStmMon $com\""
  "kavstat suggests no monitor for a name it refuses|kavstat|--wait 0 ${com,,}|3|err|KavStmMon cannot serve a port of this name"
  "kavstat's refusal names every port kind|kavstat|--wait 0 ${com,,}|3|err|it takes COMn, LPTn, ZURIDnnn or NETname, the prefix"
  "kavstat help names every port kind|kavstat|--help|0|out|the port: COMn, LPTn, ZURIDnnn or NETname"
  "kavstat suggests the monitor for a network port|kavstat|--wait 0 NET$port|3|err|start \"KavStmMon NET$port\""
  "kavstat no monitor as JSON|kavstat|--json --wait 0 $com status|3|out|\"error\":\\{\"kind\":\"no-monitor\",\"exitCode\":3\\}"
  "KavStmMon help|KavStmMon|--help|0|out|^Usage: KavStmMon"
  "KavStmMon version|KavStmMon|--version|0|out|^KavStmMon $version"
  "KavStmMon unknown option|KavStmMon|--bogus|2|err|not expected: --bogus"
  "KavStmMon seconds not a number|KavStmMon|COM5 --seconds abc|2|err|--seconds: \"abc\" is not a whole number"
  "KavStmMon seconds wraps|KavStmMon|COM5 --seconds 4294968|2|err|from 0 to 4294967"
  "KavStmMon seconds negative|KavStmMon|COM5 --seconds -1|2|err|--seconds: \"-1\""
  "KavStmMon seconds missing|KavStmMon|COM5 --seconds|2|err|--seconds"
  "KavStmMon bad port name|KavStmMon|com5 --seconds 1|2|err|not a port name: \"com5\""
  "KavStmMon install and uninstall|KavStmMon|--install --uninstall|2|err|excludes"
  "KavStmMon start without install|KavStmMon|--start|2|err|requires --install"
  "KavStmMon install with seconds|KavStmMon|--install --seconds 5|2|err|excludes"
  "KavStmMon install with a bad profile|KavStmMon|--install --create no-such-profile COM5|2|err|neither a stock profile nor a readable file"
  "KavStmMon warns about COM10 and up|KavStmMon|COM10 --seconds 1 --quiet|0|err|warning: COM10: .*only as \\\\\\\\\\.\\\\COM10"
  "kavblock help|kavblock|--help|0|out|^Usage: kavblock"
  "kavblock version|kavblock|--version|0|out|^kavblock $version"
  "kavblock unknown option|kavblock|--bogus|2|err|not expected: --bogus"
  "kavblock nothing named|kavblock||2|err|name a PORT or a block"
  "kavblock port and name|kavblock|COM5 -n VQSTMComMemCOM5|2|err|excludes"
  "kavblock port with backslash|kavblock|COM5\\x|2|err|holds a backslash"
  "kavblock no block|kavblock|NOSUCH$port|1|out|no such block \\(error 2\\)"
  "kavblock no block as JSON|kavblock|--json NOSUCH$port|1|out|^\\{\"version\":1,\"block\":\"VQSTMComMemNOSUCH$port\",\"error\":\\{\"message\":\"no such block\",\"systemError\":2\\}\\}"
  "kavprofile help|kavprofile|--help|0|out|^Usage: kavprofile"
  "kavprofile version|kavprofile|--version|0|out|^kavprofile $version"
  "kavprofile unknown option|kavprofile|--bogus|2|err|not expected: --bogus"
  "kavprofile no command|kavprofile||2|err|name a command: compile, explain or stock"
  "kavprofile unknown command|kavprofile|frobnicate|2|err|not expected: frobnicate"
  "kavprofile explain nothing|kavprofile|explain|2|err|Exactly 1 option from \\[FILE,--port,--block\\] is required"
  "kavprofile explain two sources|kavprofile|explain stock:model-printer --port COM5|2|err|excludes"
  "kavprofile prefix without --c|kavprofile|compile --prefix x stock:model-printer|2|err|requires --c"
  "kavprofile port with backslash|kavprofile|explain --port COM5\\x|2|err|holds a backslash"
  "kavprofile stock|kavprofile|stock|0|out|^model-printer"
)

check() {  # name program args exit stream regex
  local name=$1 exe=$2 args=$3 want=$4 stream=$5 regex=$6 rc=0
  local -a argv=()
  [ -n "$args" ] && read -r -a argv <<<"$args"
  timeout 30 "${run[@]}" "$bin/$exe.exe" "${argv[@]}" >"$work/out" 2>"$work/err" </dev/null || rc=$?
  tr -d '\r' <"$work/out" >"$work/out.txt"
  tr -d '\r' <"$work/err" >"$work/err.txt"
  if [ "$rc" = "$want" ] && grep -Eq -- "$regex" "$work/$stream.txt" &&
     { [ "$want" != 0 ] || [ "$stream" != out ] || [ ! -s "$work/err.txt" ]; }; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $name: $exe $args: exit $rc (want $want), std$stream should match: $regex"
    sed 's/^/  out| /' "$work/out.txt"
    sed 's/^/  err| /' "$work/err.txt"
  fi
}

for c in "${cases[@]}"; do
  IFS='|' read -r name exe args want stream regex <<<"$c"
  check "$name" "$exe" "$args" "$want" "$stream" "$regex"
done

# A block that a monitor serves: kavblock and kavprofile explain name its
# state bits from one table, ST_SERVED included.
"${run[@]}" "$bin/KavStmMon.exe" --create model-printer --seconds 20 --quiet "$com" >"$work/monitor" 2>&1 &
monitor=$!
served=
for _ in $(seq 1 100); do
  if timeout 10 "${run[@]}" "$bin/kavblock.exe" "$com" 2>/dev/null | grep -q 'state flags.* SERVED'; then served=1; break; fi
  sleep 0.1
done
if [ -n "$served" ]; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAIL: kavblock shows no SERVED"; fi
check "kavblock JSON names SERVED" kavblock "--json $com" 0 out '"stateFlags":\{"value":[0-9]+,"names":\[[^]]*"SERVED"'
check "kavprofile explain names SERVED" kavprofile "explain --port $com" 0 out '^# Requests now: 0x[0-9A-F]{4}.*; state now: 0x[0-9A-F]{4}.* SERVED'
kill "$monitor" 2>/dev/null
wait "$monitor" 2>/dev/null
monitor=

echo "command lines: $passed passed, $failed failed"
[ "$failed" = 0 ]
