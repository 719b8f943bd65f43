#!/usr/bin/env bash
# bench/compare.sh [BUILD_DIR] - the cost of the library's hot calls beside
# the calls users would pick instead, in one table.
#
# Runs the benchmarks of BUILD_DIR (default build-release, which must be a
# -DCMAKE_BUILD_TYPE=Release build) interleaved: every round runs each
# benchmark once, ours right beside its peer, for REPS rounds (default 5),
# so that a change in the load of the machine touches ours and the peer
# alike. It then prints one Markdown
# table: per row the median real time per operation (with several threads,
# over all threads: wall time divided by the operations of all threads) of
# ours and of the peer, their ratio (ours / peer; below 1 is faster), and the
# goal where there is one. Rows whose peer was not built (its package is
# missing) are left out.
#
#   REPS=9 bench/compare.sh build-release
#   MIN_TIME=0.5 PIN=0-7 bench/compare.sh    # longer runs, pinned to CPUs 0-7
set -euo pipefail

build=${1:-build-release}
reps=${REPS:-5}
min_time=${MIN_TIME:-0.2}
pin=${PIN:-}
here=$(cd "$(dirname "$0")" && pwd)

if ! grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=Release$' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "compare.sh: $build is not a Release build; make one with" >&2
  echo "  cmake -S $here/.. -B $build -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build $build" >&2
  exit 2
fi
command -v python3 >/dev/null || { echo "compare.sh: needs python3" >&2; exit 2; }

# Row: label | program | our benchmark | peer benchmark | peer label | goal
# (largest ratio allowed; - for none). Names are Google Benchmark's.
rows=$(cat <<'ROWS'
Msg to a discarding output, 1 thread|bench_spew|BM_MsgDiscarded/real_time/threads:1|BM_VsnprintfStackBuffer/real_time/threads:1|vsnprintf into a stack buffer|1.1
Msg to a discarding output, 1 thread|bench_spew|BM_MsgDiscarded/real_time/threads:1|BM_SpdlogNullSinkMt/real_time/threads:1|spdlog null_sink_mt logger (no lock)|-
Msg to a discarding output, 8 threads|bench_spew|BM_MsgDiscarded/real_time/threads:8|BM_SpdlogNullSinkMt/real_time/threads:8|spdlog null_sink_mt logger (no lock)|1.0
Msg to a discarding output, 8 threads|bench_spew|BM_MsgDiscarded/real_time/threads:8|BM_SpdlogNullSinkStdMutex/real_time/threads:8|spdlog null sink under a std::mutex|1.0
Msg to a discarding output, 8 threads|bench_spew|BM_MsgDiscarded/real_time/threads:8|BM_VsnprintfStackBuffer/real_time/threads:8|vsnprintf into a stack buffer, no lock|-
vsnprintf, 8 threads, no lock|bench_spew|BM_VsnprintfStackBuffer/real_time/threads:8|BM_SpdlogNullSinkMt/real_time/threads:8|spdlog null_sink_mt logger (no lock)|-
_DMsg, inactive group, 64 groups|bench_spew|BM_DMsgInactiveGroup|BM_SpdlogDisabledDebug|spdlog::debug() below the level|1.0
_DMsg, inactive group, 64 groups|bench_spew|BM_DMsgInactiveGroup|BM_SpdlogLoggerDisabledDebug|spdlog logger->debug() below the level|-
_DMsg, inactive group, 64 groups|bench_spew|BM_DMsgInactiveGroup|BM_BareBinarySearch|bare binary search of the names|-
Alloc(64) + Free, 1 thread|bench_memalloc|BM_AllocFree/real_time/threads:1|BM_MallocFree/real_time/threads:1|malloc + free|1.3
Alloc(64) + Free, 1 thread|bench_memalloc|BM_AllocFree/real_time/threads:1|BM_MallocUsableSizeFree/real_time/threads:1|malloc + 2 malloc_usable_size + free|-
Alloc(64) + Free, 8 threads|bench_memalloc|BM_AllocFree/real_time/threads:8|BM_MallocFree/real_time/threads:8|malloc + free|2.0
CThreadSpinLock, uncontended|bench_spinlock|BM_SpinLockUncontended|BM_StdMutexUncontended|std::mutex|-
CThreadSpinLock, 8 threads contending|bench_spinlock|BM_SpinLockContended/real_time/threads:8|BM_StdMutexContended/real_time/threads:8|std::mutex|1.0
CThreadSpinLock, 8 threads contending|bench_spinlock|BM_SpinLockContended/real_time/threads:8|BM_AbslMutexContended/real_time/threads:8|absl::Mutex|-
Plat_FloatTime|bench_platform|BM_PlatFloatTime|BM_ClockGettimeMonotonic|clock_gettime(CLOCK_MONOTONIC)|1.1
Plat_FloatTime|bench_platform|BM_PlatFloatTime|BM_ClockGettimeAsDoubleSeconds|clock_gettime as double seconds, inline|-
Plat_RelativeTicks|bench_platform|BM_PlatRelativeTicks|BM_ClockGettimeMonotonic|clock_gettime(CLOCK_MONOTONIC)|-
Profiler scope, profile running|bench_kprof|BM_ScopeWhileProfileRuns|BM_TwoClockGettime|two clock_gettime calls|-
CThreadRWLock read side, 1 thread|bench_sync|BM_RWLockRead|BM_StdSharedMutexRead|std::shared_mutex lock_shared|-
CThreadRWLock read side, 8 threads|bench_sync|BM_RWLockRead/real_time/threads:8|BM_StdSharedMutexRead/real_time/threads:8|std::shared_mutex lock_shared|-
TSQueue push/pop, 4 + 4 threads|bench_tslist|BM_TSQueueBase_PushPop/min_time:0.500/real_time/threads:8|BM_MoodycamelQueue_PushPop/min_time:0.500/real_time/threads:8|moodycamel::ConcurrentQueue|-
TSQueue push/pop, 4 + 4 threads|bench_tslist|BM_TSQueueBase_PushPop/min_time:0.500/real_time/threads:8|BM_BoostQueue_PushPop/min_time:0.500/real_time/threads:8|boost::lockfree::queue|-
ROWS
)

out=$(mktemp -d "${TMPDIR:-/tmp}/plinth-compare.XXXXXX")
trap 'rm -rf "$out"' EXIT

# Every benchmark any row names, in row order, each run on its own so that
# ours and its peer follow each other within every round (bench_tslist's
# _check entry, which verifies the sums of the run before it, goes along).
pairs=$(printf '%s\n' "$rows" | awk -F'|' '{ print $2 "|" $3; print $2 "|" $4 }' | sed 's|/.*||' | awk '!seen[$0]++')

runner=()
if [ -n "$pin" ]; then runner=(taskset -c "$pin"); fi
for ((rep = 1; rep <= reps; ++rep)); do
  echo "round $rep/$reps" >&2
  n=0
  while IFS='|' read -r prog bench; do
    exe="$build/bench/$prog"
    [ -x "$exe" ] || { echo "compare.sh: $exe missing" >&2; exit 2; }
    base=$bench
    n=$((n + 1))
    "${runner[@]}" "$exe" --benchmark_filter="^${base}(_check)?(/.*)?\$" --benchmark_min_time="$min_time" \
      --benchmark_format=json --benchmark_out="$out/$prog.$rep.$n.json" --benchmark_out_format=json >/dev/null 2>&1 ||
      { echo "compare.sh: $prog $base failed in round $rep" >&2; exit 1; }
  done <<<"$pairs"
done

printf '%s\n' "$rows" >"$out/rows"
python3 - "$out" "$reps" <<'PY'
import glob, json, os, statistics, sys
out, reps = sys.argv[1], int(sys.argv[2])
times = {}
errors = set()
for path in glob.glob(os.path.join(out, "*.json")):
    prog = os.path.basename(path).split(".")[0]
    with open(path) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        key = (prog, b["name"])
        if b.get("error_occurred"):
            errors.add(key)
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        times.setdefault(key, []).append(b["real_time"] * scale)
ctx = data.get("context", {})
print(f"{ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz, {reps} interleaved rounds, "
      f"medians of real time per operation")
print()
print("| call | ours (ns) | peer | peer (ns) | ratio | goal |")
print("|---|---:|---|---:|---:|---|")
bad = 0
for line in open(os.path.join(out, "rows")):
    label, prog, ours, peer, peer_label, goal = line.rstrip("\n").split("|")
    if (prog, ours) in errors or (prog, peer) in errors:
        print(f"| {label} | error | {peer_label} | error | | |")
        bad += 1
        continue
    if (prog, ours) not in times or (prog, peer) not in times:
        continue  # peer not built here
    a = statistics.median(times[(prog, ours)])
    b = statistics.median(times[(prog, peer)])
    ratio = a / b
    goal_text = "" if goal == "-" else (f"<= {goal}: " + ("met" if ratio <= float(goal) else "not met"))
    print(f"| {label} | {a:.1f} | {peer_label} | {b:.1f} | {ratio:.2f} | {goal_text} |")
sys.exit(1 if bad else 0)
PY
