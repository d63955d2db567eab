#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each on its corpus in
# tests/fuzz/corpus/<target> for SECONDS seconds (default 5), all at once.
# New inputs go to a scratch directory: the corpus in the repository is only
# read. Ends non-zero when a target crashes, leaks, times out or fails to
# build; the input that did it is kept and its path printed.
#
#   tests/fuzz/run.sh [SECONDS]        KAV_FUZZ_BUILD=<dir> picks the build directory
set -euo pipefail

seconds=${1:-5}
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KAV_FUZZ_BUILD:-$root/build/fuzz}
# Every tests/fuzz/fuzz_NAME.cpp is a target of that name.
targets=()
for f in "$root"/tests/fuzz/fuzz_*.cpp; do
  t=$(basename "$f" .cpp)
  targets+=("$t")
done

command -v clang++ >/dev/null || { echo "run.sh: clang++ is needed for the fuzz targets" >&2; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kavfuzz.XXXXXX")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DKAV_FUZZ=ON \
  >"$scratch/cmake.log" 2>&1 || { cat "$scratch/cmake.log" >&2; exit 1; }
ninja -C "$build" "${targets[@]}" >"$scratch/ninja.log" 2>&1 || { tail -40 "$scratch/ninja.log" >&2; exit 1; }

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$scratch/$t"
  corpus=()
  [ -d "$root/tests/fuzz/corpus/$t" ] && corpus=("$root/tests/fuzz/corpus/$t")
  # -timeout: one input that runs for 10 s is a hang; -rss_limit_mb bounds a leak.
  "$build/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$scratch/$t-" "$scratch/$t" "${corpus[@]}" >"$scratch/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$t.log")
    cov=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE|INITED)' "$scratch/$t.log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+' || true)
    printf '%-20s ok   %8s runs  %s\n' "$t" "${runs:-?}" "$cov"
  else
    failed=1
    printf '%-20s FAILED\n' "$t"
    grep -E 'ERROR|SUMMARY|==[0-9]+==|Test unit written|did not return' "$scratch/$t.log" | head -20 || true
    tail -30 "$scratch/$t.log"
  fi
done
if [ "$failed" -eq 0 ]; then
  rm -rf "$scratch"
else
  echo "run.sh: logs and the failing inputs are in $scratch" >&2
fi
exit "$failed"
