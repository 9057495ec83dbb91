#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 14, address + undefined sanitizers) and runs each one for
# SECONDS (default 60) on its seed corpus under fuzz/corpus/<target>. Fails on the first crash
# or broken property; the failing input is left in build-fuzz/findings/<target>/. New inputs the
# fuzzer finds go to build-fuzz/corpus/<target>, not into the committed seeds.
#   fuzz/run.sh [SECONDS] [TARGET...]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  targets=(cli text replies page check_response joplin_replies)
fi
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=None >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
status=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  findings="$build/findings/$t"
  mkdir -p "$work" "$findings"
  log="$build/fuzz_$t.log"
  if "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=8192 -print_final_stats=1 -artifact_prefix="$findings/" \
      "$work" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    echo "fuzz $t: ok, ${execs:-?} executions in ${seconds}s"
  else
    echo "fuzz $t: FAILED, see $log and $findings/" >&2
    grep -E "property failed|ERROR: |SUMMARY: " "$log" | head -n 5 >&2 || true
    status=1
  fi
done
exit "$status"
