// CThreadSpinLock against std::mutex (and absl::Mutex when it is installed,
// PLINTH_HAVE_ABSL, see peers.cmake): an uncontended acquire and release,
// and eight threads incrementing one counter under the lock.
#include <plinth/threadtools.h>

#include <benchmark/benchmark.h>

#include <mutex>

#if PLINTH_HAVE_ABSL
#include <absl/synchronization/mutex.h>
#endif

namespace {

// The contended runs share these locks and counters across their threads, so they live outside the
// functions; the uncontended runs each use a local lock.
QuarlThreadTools::CThreadSpinLock g_spinLock;
std::mutex g_stdMutex;
int64 g_nSpinCounter = 0;
int64 g_nMutexCounter = 0;

void BM_SpinLockUncontended(benchmark::State& state) {
  QuarlThreadTools::CThreadSpinLock lock;
  for (auto _ : state) {
    lock.LockForCurrentThread();
    // A compiler barrier: memory counts as touched here, so the empty critical section keeps its
    // place between acquire and release.
    benchmark::ClobberMemory();
    lock.Unlock();
  }
}
BENCHMARK(BM_SpinLockUncontended);

void BM_StdMutexUncontended(benchmark::State& state) {
  std::mutex mtx;
  for (auto _ : state) {
    mtx.lock();
    benchmark::ClobberMemory();
    mtx.unlock();
  }
}
BENCHMARK(BM_StdMutexUncontended);

// items/s is the total increment rate of all threads.
void BM_SpinLockContended(benchmark::State& state) {
  // Safe without the lock because the library holds every thread at the loop's start until all
  // have arrived.
  if (state.thread_index() == 0) g_nSpinCounter = 0;
  for (auto _ : state) {
    g_spinLock.LockForCurrentThread();
    ++g_nSpinCounter;
    g_spinLock.Unlock();
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is used because threads waiting for a lock may spin or sleep, which CPU time would
// count differently.
BENCHMARK(BM_SpinLockContended)->Threads(1)->Threads(8)->UseRealTime();

void BM_StdMutexContended(benchmark::State& state) {
  if (state.thread_index() == 0) g_nMutexCounter = 0;
  for (auto _ : state) {
    // The guard dies at the end of each pass, so the lock is released before the next acquire.
    std::lock_guard<std::mutex> hold(g_stdMutex);
    ++g_nMutexCounter;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdMutexContended)->Threads(1)->Threads(8)->UseRealTime();

#if PLINTH_HAVE_ABSL
absl::Mutex g_abslMutex;
int64 g_nAbslCounter = 0;

void BM_AbslMutexUncontended(benchmark::State& state) {
  absl::Mutex mtx;
  for (auto _ : state) {
    mtx.Lock();
    benchmark::ClobberMemory();
    mtx.Unlock();
  }
}
BENCHMARK(BM_AbslMutexUncontended);

void BM_AbslMutexContended(benchmark::State& state) {
  if (state.thread_index() == 0) g_nAbslCounter = 0;
  for (auto _ : state) {
    absl::MutexLock hold(&g_abslMutex);
    ++g_nAbslCounter;
  }
  // Each thread reports its own passes and the library adds them up: 8 threads of 1000 passes give
  // 8000 items.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AbslMutexContended)->Threads(1)->Threads(8)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
