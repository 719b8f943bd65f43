// Assertion costs: a site whose check passes, and a failing non-fatal
// assertion (an already-seen site, so no minidump request) with an output
// function that discards the text and no crash handler module bound. A
// formatted write of the same line into a stack buffer is the baseline.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include "plinth/check.h"
#include "plinth/dbg.h"
#include "plinth/minidump.h"

namespace {

SpewResult Discard(SpewKind, const char*) { return SPEW_PROCEED; }

void BM_AssertSitePasses(benchmark::State& state) {
  int nValue = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nValue);
    PlinthAssertMsgAt(nValue > 0, "Assertion Failed: nValue > 0", "bench_assert", 10);
  }
}
BENCHMARK(BM_AssertSitePasses);

// A passing comparison check against the bare test it stands for: both should
// cost one compare and one branch.
void BM_CheckEqPasses(benchmark::State& state) {
  int nValue = 1, nExpected = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nValue);
    benchmark::DoNotOptimize(nExpected);
    AssertEq(nValue, nExpected);
  }
}
BENCHMARK(BM_CheckEqPasses);

void BM_BareIfPasses(benchmark::State& state) {
  int nValue = 1, nExpected = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nValue);
    benchmark::DoNotOptimize(nExpected);
    if (__builtin_expect(nValue != nExpected, 0)) abort();
  }
}
BENCHMARK(BM_BareIfPasses);

void BM_AssertFailsNonFatal(benchmark::State& state) {
  SpewOutputFunc(Discard);
  int nValue = 0;
  long nReported = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(nValue);
    PlinthAssertMsgAt(nValue > 0, "Assertion Failed: nValue > 0", "bench_assert", 20);
    ++nReported;
  }
  SpewOutputFunc(nullptr);
  state.counters["reported"] = static_cast<double>(nReported);
}
BENCHMARK(BM_AssertFailsNonFatal);

// What any report costs at least: formatting the line into a stack buffer.
void BM_BaselineFormatLine(benchmark::State& state) {
  char szBuf[5020];
  for (auto _ : state) {
    int n = snprintf(szBuf, sizeof(szBuf) - 1, "%s (%d) : %s\n", "bench_assert", 20,
                     "Assertion Failed: nValue > 0");
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(szBuf);
  }
}
BENCHMARK(BM_BaselineFormatLine);

}  // namespace

BENCHMARK_MAIN();
