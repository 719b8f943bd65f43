// Benchmarks of the process allocator's common path against the C library:
// Alloc(64) + Free through g_pMemAllocQuarl versus malloc(64) + free (and
// malloc + two malloc_usable_size + free, the floor of a counter of usable
// sizes), at one and at eight threads, and the same with site recording on and with
// call-stack tracking armed for another band.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include "plinth/memalloc.h"

namespace {

const size_t kSize = 64;

void BM_MallocFree(benchmark::State& state) {
  for (auto _ : state) {
    void* p = malloc(kSize);
    benchmark::DoNotOptimize(p);
    free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor of a counting allocator over the C library heap: the counter
// holds usable sizes, so each block's size is asked for on both sides.
void BM_MallocUsableSizeFree(benchmark::State& state) {
  size_t nSum = 0;
  for (auto _ : state) {
    void* p = malloc(kSize);
    benchmark::DoNotOptimize(p);
    nSum += malloc_usable_size(p);
    nSum -= malloc_usable_size(p);
    free(p);
  }
  benchmark::DoNotOptimize(nSum);
  state.SetItemsProcessed(state.iterations());
}

void BM_AllocFree(benchmark::State& state) {
  IMemAlloc* pAlloc = g_pMemAllocQuarl;
  for (auto _ : state) {
    void* p = pAlloc->Alloc(kSize);
    benchmark::DoNotOptimize(p);
    pAlloc->Free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AllocFreeWithSiteRecording(benchmark::State& state) {
  IMemAlloc* pAlloc = g_pMemAllocQuarl;
  if (state.thread_index() == 0) pAlloc->SetSiteTrackingThreshold(1);
  for (auto _ : state) {
    void* p = pAlloc->AllocWithSite(kSize, __FILE__, __LINE__);
    benchmark::DoNotOptimize(p);
    pAlloc->FreeWithSite(p);
  }
  if (state.thread_index() == 0) {
    pAlloc->SetSiteTrackingThreshold(0);
    pAlloc->ClearSiteStats();
  }
  state.SetItemsProcessed(state.iterations());
}

// The arena exists (one block was tracked and released) and tracking is
// armed for sizes 1000 to 2000 while the loop runs, so every allocation and
// release pays the countdown test, the band test and the arena range test.
void BM_AllocFreeTrackingOtherBand(benchmark::State& state) {
  IMemAlloc* pAlloc = g_pMemAllocQuarl;
  if (state.thread_index() == 0) {
    pAlloc->ConfigureStackTracking(1000, 1000, 1);
    pAlloc->Free(pAlloc->Alloc(1000));
    pAlloc->ConfigureStackTracking(1000, 2000, 0x7fffffff);
  }
  for (auto _ : state) {
    void* p = pAlloc->Alloc(kSize);
    benchmark::DoNotOptimize(p);
    pAlloc->Free(p);
  }
  if (state.thread_index() == 0) pAlloc->ConfigureStackTracking(0, 0, 0);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_MallocFree)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_MallocUsableSizeFree)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AllocFree)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AllocFreeWithSiteRecording)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AllocFreeTrackingOtherBand)->Threads(1)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();
