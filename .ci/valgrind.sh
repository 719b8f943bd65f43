#!/usr/bin/env bash
# .ci/valgrind.sh BUILD_DIR - run the unit test programs of a plain build
# (RelWithDebInfo, no sanitizer) under Valgrind's memcheck and fail on any
# invalid access, use of uninitialised memory or definite leak.
#
# Every GoogleTest program in BUILD_DIR/tests (test_*, wb_*) and every
# fuzz corpus replay program (replay_*) runs, minus the cases listed under
# "Exclusions" below, each with the reason. A program added later runs
# without any change here.
#
# Per program it prints PASS or FAIL with the time taken; a failure shows
# memcheck's first reports (the whole log stays in BUILD_DIR/valgrind-logs).
# The exit status is non-zero when any program failed: a memcheck error, a
# failed test, a crash, or a run longer than VALGRIND_TIMEOUT seconds (600).
# VALGRIND_JOBS (default 2) programs run at a time.
#
# Under Valgrind the library believes a debugger is attached
# (Plat_IsInDebugSession answers true). What that changes: a failed
# assertion whose output function asks for a break stops at a breakpoint
# trap (SIGTRAP, which the library leaves ignored) and writes no minidump;
# an out-of-memory report returns instead of ending the process; the queue
# check traps on each failed check. The tests that depend on the answer
# either run their subject in a child process started with exec (which
# Valgrind does not follow: --trace-children=no) or ask the library first
# and skip: AssertDialog.AnswersFromTheCommandLineTheThreadAndTheDebugger
# and PlatDebugSession.TracerAttachAndDetachAreSeenAtOnce skip themselves
# here, as they do under a real debugger. Programs that a test starts with
# exec (crash programs, debugger sessions, peers) run natively, so the crash
# handler, minidump and debugger tests check only their in-process part.
#
# Options and why:
#   --fair-sched=yes       Valgrind runs one thread at a time; without a fair
#                          hand-over, tests whose threads spin on a flag set by
#                          another thread can starve it for minutes.
#   --soname-synonyms=somalloc=nouserintercepts
#                          a test program that defines its own operator new
#                          keeps it (memcheck would otherwise replace it and
#                          then report its matching delete as a mismatch).
#   --suppressions         .ci/valgrind.supp: GoogleTest's printing of test
#                          parameters and two deliberate acts of tests; see the
#                          comment on each entry. None covers library code.
set -uo pipefail

if [ $# -ne 1 ]; then echo "usage: $0 BUILD_DIR" >&2; exit 2; fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" 2>/dev/null && pwd) || { echo "valgrind: no build directory $1" >&2; exit 2; }
supp=$root/.ci/valgrind.supp
jobs=${VALGRIND_JOBS:-2}
# Minidumps that tests make the library write stay in the build tree, as
# they do under ctest, instead of the user's cache directory.
export CRASHHANDLER_DUMP_DIR=${CRASHHANDLER_DUMP_DIR:-$build/crashdumps}
timeout_s=${VALGRIND_TIMEOUT:-600}

if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind: not installed; installing it"
  if [ "$(id -u)" = 0 ]; then
    { apt-get update -qq && apt-get install -y --no-install-recommends valgrind; } >/dev/null 2>&1
  elif command -v sudo >/dev/null 2>&1; then
    { sudo apt-get update -qq && sudo apt-get install -y --no-install-recommends valgrind; } >/dev/null 2>&1
  fi
  command -v valgrind >/dev/null 2>&1 || {
    echo "valgrind: FAILED: valgrind is missing and could not be installed (apt-get install valgrind)" >&2
    exit 1
  }
fi

if grep -q '^PLINTH_SANITIZE:STRING=.\+' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "valgrind: $build is a sanitizer build; memcheck needs the plain build" >&2
  exit 2
fi

# ---------------------------------------------------------------------------
# Exclusions. Each is a GoogleTest negative pattern with its reason.
# ---------------------------------------------------------------------------
# Everywhere, in the main pass:
#   *DeathTest*   A death test's child ends on purpose through the library's
#                 exit or abort paths with objects still alive, so a leak
#                 check there reports them and replaces the child's exit
#                 status with memcheck's error code. These cases run in a
#                 second pass instead, with the leak check off: an invalid
#                 access or a use of uninitialised memory in the child still
#                 turns its exit status into the error code, which fails the
#                 death test's expectation (and its output shows the report).
exclude_all="*DeathTest*"
declare -A exclude=(
  # Scheduling under load: three threads spin to keep the machine busy while
  # the harness is run 300 times. Under Valgrind only one thread runs at a
  # time, so the spinners take most of a minute and the case adds nothing to
  # TestYieldingTwiceRunsInThreeFrames, which runs the same frames.
  [test_testthread]="TestHarness.ThreeFrameRunRepeatedUnderLoad"
  # Measures a ten-second give-up made of 1000 timed sleeps: its verdict is
  # about time, its memory paths are those of the short-hold case.
  [test_minidump]="MiniDumpLock.BlockingWaitGivesUpAfterAboutTenSeconds"
  # The C library formats 2 GB of padding to report a huge field width: some
  # seconds natively, far beyond the time limit under Valgrind; the cut of
  # the line it checks is plain arithmetic on the formatter's answer.
  [test_spew]="SpewCapture.AssertionWithHugeWidthIsCutSafely"
)

vg=(valgrind --tool=memcheck --error-exitcode=97 --leak-check=full --show-leak-kinds=definite
    --errors-for-leak-kinds=definite --num-callers=30 --fair-sched=yes
    --soname-synonyms=somalloc=nouserintercepts --suppressions="$supp")

progs=()
for f in "$build"/tests/test_* "$build"/tests/wb_* "$build"/tests/replay_*; do
  [ -f "$f" ] && [ -x "$f" ] || continue
  case $f in *.*) continue ;; esac
  progs+=("$(basename "$f")")
done
if [ ${#progs[@]} -eq 0 ]; then
  echo "valgrind: no test programs in $build/tests (build the tests first)" >&2
  exit 1
fi

logs=$build/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"

# Runs one program in one pass ("main", or "death" for its death tests);
# writes its verdict line to $logs/<prog>.<pass>.result.
run_one() {
  local prog=$1 pass=$2 log=$logs/$1.$2.log start rc verdict args=() opts=("${vg[@]}")
  case $prog in
    replay_*) args=("$root/tests/fuzz/corpus/${prog#replay_}") ;;
    *)
      local filter="-$exclude_all"
      [ -n "${exclude[$prog]:-}" ] && filter="$filter:${exclude[$prog]}"
      if [ "$pass" = death ]; then
        filter="$exclude_all"
        opts+=(--leak-check=no)
      fi
      args=(--gtest_filter="$filter" --gtest_color=no)
      ;;
  esac
  start=$(date +%s)
  (cd "$build/tests" && timeout --kill-after=10 "$timeout_s" "${opts[@]}" "./$prog" "${args[@]}") >"$log" 2>&1
  rc=$?
  local secs=$(( $(date +%s) - start )) name=$prog
  [ "$pass" = death ] && name="$prog (death tests)"
  case $rc in
    0) verdict="PASS $name (${secs} s)" ;;
    97) verdict="FAIL $name (${secs} s): memcheck errors" ;;
    124|137) verdict="FAIL $name (${secs} s): timed out after $timeout_s s" ;;
    *) verdict="FAIL $name (${secs} s): exit status $rc (tests failed or the program crashed)" ;;
  esac
  echo "$verdict" >"$logs/$prog.$pass.result"
  echo "$verdict"
}

# The runs: every program's main pass, and a death pass for each program
# that has death tests (listed without Valgrind, which is quick).
runs=()
for p in "${progs[@]}"; do
  runs+=("$p main")
  case $p in replay_*) continue ;; esac
  if (cd "$build/tests" && "./$p" --gtest_list_tests --gtest_filter="$exclude_all" 2>/dev/null) | grep -q '^  '; then
    runs+=("$p death")
  fi
done

echo "valgrind: ${#progs[@]} programs (${#runs[@]} runs), $jobs at a time, logs in $logs"
start_all=$(date +%s)
# The slowest runs start first, so that none of them is left running alone
# at the end.
slow=("test_memalloc_tracking main" "test_assert death" "test_demo main" "test_crashhandler main" "test_spewout main")
ordered=()
for r in "${slow[@]}"; do
  for x in "${runs[@]}"; do [ "$x" = "$r" ] && ordered+=("$r"); done
done
for x in "${runs[@]}"; do
  is_slow=0
  for r in "${slow[@]}"; do [ "$x" = "$r" ] && is_slow=1; done
  [ "$is_slow" = 1 ] || ordered+=("$x")
done

# A small job pool in this shell (the exclusion table is an associative
# array, which a shell started by xargs would not see).
running=0
for run in "${ordered[@]}"; do
  run_one ${run} &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

failed=0
echo
echo "=== valgrind results ($(( $(date +%s) - start_all )) s)"
for run in "${runs[@]}"; do
  set -- $run
  line=$(cat "$logs/$1.$2.result" 2>/dev/null || echo "FAIL $1 ($2): no result")
  echo "$line"
  case $line in
    FAIL*)
      failed=$((failed + 1))
      echo "--- $logs/$1.$2.log (first reports)"
      grep -E -A20 '^==[0-9]+== [A-Z][a-z]|^\[  FAILED  \]|Failure$' "$logs/$1.$2.log" | head -80
      ;;
  esac
done
if [ "$failed" -gt 0 ]; then
  echo "valgrind: $failed run(s) failed"
  exit 1
fi
echo "valgrind: all ${#runs[@]} runs of ${#progs[@]} programs clean"
