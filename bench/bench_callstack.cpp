// Printing a captured 10-frame stack with the resolver's caches warm, beside
// the C library's backtrace_symbols() for the same frames through the same
// output path (the way the library printed stacks before it named every
// frame). The output function discards the text but counts the lines.
#include <benchmark/benchmark.h>
#include <execinfo.h>
#include <stdlib.h>

#include "plinth/dbg.h"

namespace {

long g_nLines;
SpewResult CountLines(SpewKind, const char*) {
  ++g_nLines;
  return SPEW_PROCEED;
}

__attribute__((noinline)) void CaptureAt(int nDepth, CCallStackStorage* pStack) {
  if (nDepth > 0)
    CaptureAt(nDepth - 1, pStack);
  else
    RealGetCallStack(pStack, 12, 0);  // 12 - 2 dropped = 10 frames
  asm volatile("");
}

struct CStackPrint {
  CCallStackStorage m_stack;
  CStackPrint() {
    CaptureAt(12, &m_stack);
    SpewOutputFunc(CountLines);
    SpewActivate("console", 1);
  }
  ~CStackPrint() {
    SpewActivate("console", 0);
    SpewOutputFunc(nullptr);
  }
};

void BM_PrintCallStack10Named(benchmark::State& state) {
  CStackPrint print;
  RealPrintCallStack(&print.m_stack, false, false);  // warm the caches
  g_nLines = 0;
  for (auto _ : state) RealPrintCallStack(&print.m_stack, false, false);
  state.counters["frames"] = print.m_stack.m_nFrames;
  state.counters["lines/iter"] =
      benchmark::Counter(static_cast<double>(g_nLines) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PrintCallStack10Named);

void BM_BacktraceSymbols10(benchmark::State& state) {
  CStackPrint print;
  g_nLines = 0;
  for (auto _ : state) {
    char** ppsz = backtrace_symbols(print.m_stack.m_rgpFrames, print.m_stack.m_nFrames);
    for (int i = 0; i < print.m_stack.m_nFrames; ++i)
      _DMsg("console", 1, "Stack%2d: %s\n", i, ppsz ? ppsz[i] : "?");
    free(ppsz);
  }
  state.counters["frames"] = print.m_stack.m_nFrames;
  state.counters["lines/iter"] =
      benchmark::Counter(static_cast<double>(g_nLines) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_BacktraceSymbols10);

}  // namespace

BENCHMARK_MAIN();
