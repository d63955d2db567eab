#!/usr/bin/env bash
# Runs every test layer: the native unit tests over the simulation, the
# system tests of the real 32-bit and 64-bit DLLs under Wine, and the fuzz
# targets for a bounded time. Installs and builds what it needs first. Ends
# non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/build.sh || { echo "build failed"; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
passed=0 failed=0 status=0
run_ctest() {  # name, dir, extra environment...
  local name=$1 dir=$2; shift 2
  echo "== $name"
  local log="build/ctest-$name.log"
  env "$@" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 >"$log" 2>&1
  local rc=$?
  grep -E '^[0-9]+% tests passed|\*\*\*(Failed|Timeout|Exception)|Not Run' "$log" | head -n 40
  local line; line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local total fail
    fail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - fail)); failed=$((failed + fail))
  else
    failed=$((failed + 1))
  fi
  [ $rc -eq 0 ] || status=1
}

winpath() { echo "Z:${1//\//\\}"; }
run_ctest unit build/native
run_ctest system-32 build/win32 KAV_OTHER_PEER="$(winpath "$root/build/win64/bin/kavpeer.exe")" \
  KAV_OTHER_MONITOR="$(winpath "$root/build/win64/bin/testmonitor.exe")" \
  KAV_OTHER_KAVSTMMON="$(winpath "$root/build/win64/bin/KavStmMon.exe")"
run_ctest system-64 build/win64 KAV_OTHER_PEER="$(winpath "$root/build/win32/bin/kavpeer.exe")" \
  KAV_OTHER_MONITOR="$(winpath "$root/build/win32/bin/testmonitor.exe")" \
  KAV_OTHER_KAVSTMMON="$(winpath "$root/build/win32/bin/KavStmMon.exe")"

# The fuzz targets, each on its corpus for a bounded time.
echo "== fuzz"
fuzz_seconds=${KAV_FUZZ_SECONDS:-10}
if bash tests/fuzz/run.sh "$fuzz_seconds" >build/fuzz-run.log 2>&1; then
  cat build/fuzz-run.log
  n=$(grep -c ' ok ' build/fuzz-run.log || true)
  passed=$((passed + n))
else
  cat build/fuzz-run.log
  failed=$((failed + 1)); status=1
fi

echo "tests: $passed passed, $failed failed"
exit $status
