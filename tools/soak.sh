#!/usr/bin/env bash
# tools/soak.sh MINUTES [BUILD_DIR] - run the concurrent stress tests and the
# cross-process semaphore set tests over and over for MINUTES minutes, then
# report what was done and every failure. Not part of CI.
#
# BUILD_DIR defaults to ./build; when it holds no configured build, the plain
# RelWithDebInfo build is made there first (an existing build is used as it
# is: rebuild it yourself after changing the sources).
#
# One round runs every program of the table below once, in order, with its
# filter, in shuffled test order. Each round gets fresh seeds: the test order
# seed (--gtest_random_seed) and the model tests' operation seed
# (PLINTH_TSLIST_MODEL_SEED); a failing run's log keeps both, and the summary
# names the log and the command that replays it. PLINTH_STRESS_SCALE (default
# 1) is passed on to the tests that read it.
#
# Operations done are counted two ways: test cases run (every program), and
# operations on the lock-free containers, which the model tests append to
# the file named by PLINTH_SOAK_OPS_FILE. The queue's one known ordering
# exception (see CTSQueue in threadtools_tslist.h) is measured too: the case
# TSQueueStress.ProducerOrderUnderNodeReuse runs only here and appends the
# values it saw out of their producer's order to PLINTH_SOAK_ORDER_FILE; the
# summary gives the total. It is a figure, not a failure.
#
# A run that fails a test, crashes or outlives PLINTH_SOAK_RUN_TIMEOUT
# seconds (default 600) counts as a failure. The exit status is 0 only when
# there was none.
set -uo pipefail

usage() { echo "usage: $0 MINUTES [BUILD_DIR]" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 2 ] || usage
minutes=$1
[[ "$minutes" =~ ^[0-9]+$ ]] && [ "$minutes" -gt 0 ] || usage

root=$(cd "$(dirname "$0")/.." && pwd)
build=${2:-$root/build}
mkdir -p "$build" || exit 1
build=$(cd "$build" && pwd)
run_timeout=${PLINTH_SOAK_RUN_TIMEOUT:-600}
export PLINTH_STRESS_SCALE=${PLINTH_STRESS_SCALE:-1}

# program | gtest filter. The concurrent stress cases of each area, and the
# semaphore set tests, which run peers in other processes.
table=(
  "test_tslist_model|*"
  "test_tslist|*Stress*:TSTyped.*"
  "test_threadtools_core|Interlocked.AtomicUnderEightThreads:SpinLock.*:OneTimeInit.*:ThreadMutex.*:ThreadLocal.SlotsArePerThread"
  "test_sync|*"
  "test_rwlock|*"
  "test_thread|*"
  "test_cthread|*"
  "test_testthread|*"
  "test_memalloc|*EightThreads*"
  "test_memalloc_sites|*EightThreads*"
  "test_memalloc_tracking|*WhileOthersAllocate*"
  "test_semset|*"
  "wb_semset|*"
)

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "soak: no build in $build; building the plain build first"
  gen=()
  command -v ninja >/dev/null 2>&1 && gen=(-G Ninja)
  cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" || { echo "soak: build failed" >&2; exit 1; }
fi

progs=()
filters=()
for row in "${table[@]}"; do
  prog=${row%%|*}
  if [ -x "$build/tests/$prog" ]; then
    progs+=("$prog")
    filters+=("${row#*|}")
  else
    echo "soak: $build/tests/$prog not built; skipped" >&2
  fi
done
[ ${#progs[@]} -gt 0 ] || { echo "soak: no test program found in $build/tests" >&2; exit 1; }

logs=$(mktemp -d "${TMPDIR:-/tmp}/plinth-soak.XXXXXX")
ops_file=$logs/container-ops.txt
order_file=$logs/queue-order.txt
: >"$ops_file"
: >"$order_file"
echo "soak: $minutes minute(s), ${#progs[@]} programs, logs in $logs"

declare -A rounds cases fails
for prog in "${progs[@]}"; do rounds[$prog]=0; cases[$prog]=0; fails[$prog]=0; done
failures=()
deadline=$(( $(date +%s) + minutes * 60 ))
round=0
stopped=0
trap 'stopped=1' INT TERM

while [ "$(date +%s)" -lt "$deadline" ] && [ "$stopped" = 0 ]; do
  round=$((round + 1))
  for i in "${!progs[@]}"; do
    [ "$(date +%s)" -lt "$deadline" ] && [ "$stopped" = 0 ] || break
    prog=${progs[$i]}
    filter=${filters[$i]}
    order_seed=$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))
    model_seed=$(( (RANDOM << 30) | (RANDOM << 15) | RANDOM ))
    log=$logs/$prog.round$round.log
    (cd "$build/tests" &&
      PLINTH_SOAK_OPS_FILE=$ops_file PLINTH_SOAK_ORDER_FILE=$order_file PLINTH_TSLIST_MODEL_SEED=$model_seed \
        timeout --kill-after=10 "$run_timeout" "./$prog" --gtest_filter="$filter" --gtest_shuffle \
        --gtest_random_seed="$order_seed" --gtest_color=no) >"$log" 2>&1
    rc=$?
    rounds[$prog]=$(( ${rounds[$prog]} + 1 ))
    n_ok=$(grep -c '^\[       OK \]' "$log")
    failed=$(awk '/^\[  FAILED  \] / && $4 ~ /\./ { sub(/,$/, "", $4); print $4 }' "$log" | sort -u)
    n_failed=$(printf '%s' "$failed" | grep -c .)
    cases[$prog]=$(( ${cases[$prog]} + n_ok + n_failed ))
    replay="cd $build/tests && PLINTH_TSLIST_MODEL_SEED=$model_seed ./$prog --gtest_filter='$filter' --gtest_shuffle --gtest_random_seed=$order_seed"
    if [ "$rc" -ne 0 ] || [ "$n_failed" -gt 0 ]; then
      fails[$prog]=$(( ${fails[$prog]} + 1 ))
      what=${failed//$'\n'/ }
      case $rc in
        0|1) [ -n "$what" ] || what="exit status $rc" ;;
        124|137) what="${what:+$what; }timed out after $run_timeout s" ;;
        *) what="${what:+$what; }exit status $rc (crashed?)" ;;
      esac
      failures+=("round $round $prog: $what; log $log; replay: $replay")
      echo "soak: FAILED round $round $prog: $what (log $log)"
    else
      rm -f "$log"
    fi
  done
  left=$(( deadline - $(date +%s) ))
  [ "$left" -gt 0 ] || left=0
  echo "soak: round $round done, ${#failures[@]} failure(s) so far, $((left / 60)) min $((left % 60)) s left"
done

echo
echo "=== soak summary: $round round(s) in $minutes minute(s)"
total_cases=0
printf '%-24s %8s %12s %9s\n' program rounds "test cases" failures
for prog in "${progs[@]}"; do
  printf '%-24s %8d %12d %9d\n' "$prog" "${rounds[$prog]}" "${cases[$prog]}" "${fails[$prog]}"
  total_cases=$(( total_cases + ${cases[$prog]} ))
done
container_ops=$(awk '{ s += $2 } END { printf "%d", s }' "$ops_file")
echo "operations done: $total_cases test cases; $container_ops list/queue operations in the model tests"
order_runs=$(grep -c . "$order_file")
order_faults=$(awk '{ s += $1 } END { printf "%d", s }' "$order_file")
echo "queue order exceptions under node reuse: $order_faults value(s) in $order_runs run(s)"
if [ ${#failures[@]} -gt 0 ]; then
  echo "failures: ${#failures[@]}"
  for f in "${failures[@]}"; do echo "  $f"; done
  exit 1
fi
echo "failures: none"
rm -rf "$logs"
exit 0
