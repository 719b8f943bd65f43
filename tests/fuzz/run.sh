#!/usr/bin/env bash
# Runs every fuzzer of a fuzz build for a bounded time and reports, for each,
# the executions done and the coverage reached; any crash, leak, timeout or
# oracle failure fails the run and leaves the input in BUILD/fuzz/artifacts.
#
#   tests/fuzz/run.sh BUILD_DIR [SECONDS_EACH] [NAME...]
#
# FUZZ_JOBS (default 1) fuzzers run at a time.
#
# The working corpus of each fuzzer starts from its committed seeds and is
# kept in BUILD/fuzz/corpus/NAME, so later runs go on from where earlier ones
# stopped. A crash input, once fixed, belongs in tests/fuzz/corpus/NAME/ so
# that the unit suite replays it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR [SECONDS_EACH] [NAME...]}
secs=${2:-30}
shift $(( $# >= 2 ? 2 : 1 ))
bindir=$build/fuzz
[ -d "$bindir" ] || { echo "no fuzzers in $bindir (build the plinth_fuzzers target)"; exit 1; }
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$bindir"/fuzz_*; do [ -x "$f" ] && names+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
mkdir -p "$bindir/artifacts" "$bindir/logs"
# Leaks are checked; a failed assertion inside the library is reported by
# the fuzzer's own oracle, not by a signal.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:handle_abort=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
jobs=${FUZZ_JOBS:-1}
case "$jobs" in '' | *[!0-9]* | 0) jobs=1 ;; esac

# One fuzzer: its log, exit status and summary line go to logs/NAME.*.
run_one() {
  local name=$1 bin=$bindir/fuzz_$1 work=$bindir/corpus/$1 log=$bindir/logs/$1.log
  mkdir -p "$work"
  local seeds=()
  [ -d "$here/corpus/$name" ] && seeds=("$here/corpus/$name")
  "$bin" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="$bindir/artifacts/$name-" "$work" "${seeds[@]}" >"$log" 2>&1
  echo $? >"$bindir/logs/$name.rc"
}

# FUZZ_JOBS fuzzers run at a time (each uses one core); results are printed
# in name order once all have finished.
running=0
for name in "${names[@]}"; do
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
  run_one "$name" &
  running=$((running + 1))
done
wait

failed=()
printf '%-16s %12s %8s %8s %s\n' fuzzer executions cov ft result
for name in "${names[@]}"; do
  log=$bindir/logs/$name.log
  rc=$(cat "$bindir/logs/$name.rc" 2>/dev/null || echo 1)
  execs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+')
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+')
  result=ok
  if [ "$rc" -ne 0 ]; then result="FAILED (exit $rc, log $log)"; failed+=("$name"); fi
  printf '%-16s %12s %8s %8s %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$result"
  if [ "$rc" -ne 0 ]; then
    grep -E -A30 'ERROR|==[0-9]+==|FAIL|runtime error|deadly signal' "$log" | head -60
  fi
done
if [ ${#failed[@]} -gt 0 ]; then echo "fuzzers failed: ${failed[*]}"; exit 1; fi
exit 0
