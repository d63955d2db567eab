#!/usr/bin/env bash
# Runs every test layer: the native unit tests over the simulation, the
# system tests of the real 32-bit and 64-bit DLLs under Wine, the fuzz
# targets for a bounded time and a short soak under Wine. Installs and builds
# what it needs first. Ends non-zero on any failure.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/build.sh || { echo "build failed"; exit 1; }

jobs=$(nproc 2>/dev/null || echo 2)
passed=0 failed=0 skipped=0 status=0
# The tests of a ctest log that did not run for a reason (Skipped: counted in
# its total; Disabled: not), each named once in its "did not run" list however
# often the test was tried.
not_run() {  # log, reason
  awk -v why="($2)" '
    /^The following tests did not run:/ { list = 1; next }
    list && !/^[[:space:]]+[0-9]+ - / { list = 0 }
    list && substr($0, length($0) - length(why) + 1) == why { n++ }
    END { print n + 0 }' "$1"
}
run_ctest() {  # name, dir, tries, extra environment...
  local name=$1 dir=$2 tries=$3; shift 3
  echo "== $name"
  local log="build/ctest-$name.log"
  local repeat=()
  [ "$tries" -gt 1 ] && repeat=(--repeat "until-pass:$tries")
  env "$@" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "${repeat[@]}" >"$log" 2>&1
  local rc=$?
  grep -E '^[0-9]+% tests passed|Not Run|\*\*\*Skipped' "$log" | head -n 40
  # What failed, and why, so that a red run can be read from its output alone.
  if grep -qE '\*\*\*(Failed|Timeout|Exception)' "$log"; then
    if [ $rc -eq 0 ]; then
      echo "passed only on a second try (under Wine; look into these):"
    else
      echo "failed:"
    fi
    grep -E '\*\*\*(Failed|Timeout|Exception)' "$log" | sed -E 's/^ *[0-9]+\/[0-9]+ //; s/ +\.{3,}/ /' | head -n 20
    grep -E -A8 ': Failure$|^FAIL: ' "$log" | head -n 80
  fi
  local line; line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local total fail skip disabled
    fail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    skip=$(not_run "$log" Skipped); disabled=$(not_run "$log" Disabled)
    passed=$((passed + total - fail - skip)); failed=$((failed + fail)); skipped=$((skipped + skip + disabled))
  else
    failed=$((failed + 1))
  fi
  [ $rc -eq 0 ] || status=1
}

winpath() { echo "Z:${1//\//\\}"; }
# The unit tests run on a virtual clock and must pass at once. The Wine
# layers run real processes on real time on a loaded machine: a test that
# fails there is run once more, and the output names it either way.
run_ctest unit build/native 1
run_ctest system-32 build/win32 2 KAV_OTHER_PEER="$(winpath "$root/build/win64/bin/kavpeer.exe")" \
  KAV_OTHER_MONITOR="$(winpath "$root/build/win64/bin/testmonitor.exe")" \
  KAV_OTHER_KAVSTMMON="$(winpath "$root/build/win64/bin/KavStmMon.exe")"
run_ctest system-64 build/win64 2 KAV_OTHER_PEER="$(winpath "$root/build/win32/bin/kavpeer.exe")" \
  KAV_OTHER_MONITOR="$(winpath "$root/build/win32/bin/testmonitor.exe")" \
  KAV_OTHER_KAVSTMMON="$(winpath "$root/build/win32/bin/KavStmMon.exe")"

# The soak: half a minute of six applications, the monitor (killed and started
# again) and the printer simulator's faults, in a Wine prefix and server of
# its own, beside the fuzz targets (which run natively).
soak_minutes=${KAV_SOAK_MINUTES:-0.5}
bash tests/soak/run.sh "$soak_minutes" >build/soak.log 2>&1 &
soak_pid=$!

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

echo "== soak ($soak_minutes min)"
if wait "$soak_pid"; then
  passed=$((passed + 1))
  grep -E '^(Calls in all|No fault found)' build/soak.log
else
  failed=$((failed + 1)); status=1
  tail -n 80 build/soak.log
fi

echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
