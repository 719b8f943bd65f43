// new and delete of 64 bytes, on 1 and 8 threads. This one source is built
// twice: bench_new_override links the operator new override (every call goes
// through g_pMemAllocQuarl), bench_new_override_peer does not (the C++
// library's own operator new). Run both side by side to compare.
#include <benchmark/benchmark.h>

#include <new>

#ifndef PLINTH_BENCH_NEW_LABEL
#define PLINTH_BENCH_NEW_LABEL "override"
#endif

namespace {

void BM_NewDelete64(benchmark::State& state) {
  for (auto _ : state) {
    void* p = ::operator new(64);
    benchmark::DoNotOptimize(p);
    ::operator delete(p, 64);
  }
  state.SetLabel(PLINTH_BENCH_NEW_LABEL);
}
BENCHMARK(BM_NewDelete64)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
