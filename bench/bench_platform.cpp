// Platform services: tick readings against the bare monotonic clock, the
// existence fast path of the path wrappers against a bare access + stat,
// and the cost of repairing a four-level path in large directories.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "plinth/platform.h"
#include "platform/platform_internal.h"

namespace {

void BM_ClockGettimeMonotonic(benchmark::State& state) {
  uint64 sum = 0;
  for (auto _ : state) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    sum += static_cast<uint64>(ts.tv_sec) * 1000000000ull + static_cast<uint64>(ts.tv_nsec);
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ClockGettimeMonotonic);

// The same reading as seconds in a double, written out: the floor of
// Plat_FloatTime, which adds only its call and the subtraction of the base.
void BM_ClockGettimeAsDoubleSeconds(benchmark::State& state) {
  double sum = 0;
  for (auto _ : state) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    sum += static_cast<double>(static_cast<int64>(static_cast<uint64>(ts.tv_sec) * 1000000000ull +
                                                  static_cast<uint64>(ts.tv_nsec))) /
           1e9;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_ClockGettimeAsDoubleSeconds);

void BM_PlatRelativeTicks(benchmark::State& state) {
  uint64 sum = 0;
  for (auto _ : state) sum += Plat_RelativeTicks();
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PlatRelativeTicks);

void BM_PlatFloatTime(benchmark::State& state) {
  double sum = 0;
  for (auto _ : state) sum += Plat_FloatTime();
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PlatFloatTime);

// A tree under /tmp, lower-case up to the part under test.
struct BenchTree {
  std::string root;
  BenchTree() {
    char buf[128];
    snprintf(buf, sizeof(buf), "/tmp/plinth-bench-%d", static_cast<int>(getpid()));
    root = buf;
    mkdir(root.c_str(), 0700);
  }
  ~BenchTree() {
    const std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", root.c_str());
  }
};

void BM_AccessPlusStat(benchmark::State& state) {
  BenchTree tree;
  const std::string path = tree.root + "/file.txt";
  fclose(fopen(path.c_str(), "w"));
  int ok = 0;
  for (auto _ : state) {
    struct stat64 st;
    ok += access(path.c_str(), F_OK) == 0 && stat64(path.c_str(), &st) == 0;
  }
  if (ok != static_cast<int>(state.iterations())) state.SkipWithError("stat failed");
}
BENCHMARK(BM_AccessPlusStat);

void BM_PathMatchStatExisting(benchmark::State& state) {
  BenchTree tree;
  const std::string path = tree.root + "/file.txt";
  fclose(fopen(path.c_str(), "w"));
  int ok = 0;
  for (auto _ : state) {
    struct stat64 st;
    ok += PathMatchStat(path.c_str(), &st) == 0;
  }
  if (ok != static_cast<int>(state.iterations())) state.SkipWithError("stat failed");
}
BENCHMARK(BM_PathMatchStatExisting);

// Four levels, each a directory of 1,000 entries, and a path whose every
// component is written in another case than on disk: each level costs a
// failed existence check and a directory scan.
void BM_PathMatchStatRepairFourLevels(benchmark::State& state) {
  BenchTree tree;
  std::string dir = tree.root;
  std::string asked = tree.root;
  for (int level = 1; level <= 4; ++level) {
    for (int i = 0; i < 999; ++i) {
      const std::string filler = dir + "/entry" + std::to_string(i);
      close(open(filler.c_str(), O_CREAT | O_WRONLY, 0600));
    }
    const std::string name = "Level" + std::to_string(level);
    dir += "/" + name;
    if (level < 4) {
      mkdir(dir.c_str(), 0700);
    } else {
      fclose(fopen(dir.c_str(), "w"));
    }
    asked += "/LEVEL" + std::to_string(level);
  }
  int ok = 0;
  for (auto _ : state) {
    struct stat64 st;
    ok += PathMatchStat(asked.c_str(), &st) == 0;
  }
  if (ok != static_cast<int>(state.iterations())) state.SkipWithError("repair failed");
}
BENCHMARK(BM_PathMatchStatRepairFourLevels)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
