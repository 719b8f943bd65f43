// Synchronization objects against the standard library: an auto-reset event
// ping-pong between two threads against a condition-variable ping-pong, and
// the reader/writer lock's read side against std::shared_mutex, alone and
// with 8 reader threads; and an uncontended named full mutex taken and
// released, without limit and with a finite timeout.
#include <plinth/threadtools.h>

#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>

using namespace QuarlThreadTools;

// ---------------------------------------------------------------------------
// Ping-pong: one iteration is a round trip main -> partner -> main.
// ---------------------------------------------------------------------------
namespace {
// An auto-reset event made of the standard pieces.
struct StdEvent {
  std::mutex mtx;
  std::condition_variable cv;
  bool bSignaled = false;
  void Set() {
    {
      std::lock_guard<std::mutex> hold(mtx);
      bSignaled = true;
    }
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> hold(mtx);
    cv.wait(hold, [&] { return bSignaled; });
    bSignaled = false;
  }
};

// One iteration: main sets ping, the partner answers with pong.
template <class TEvent>
void PingPong(benchmark::State& state, TEvent& ping, TEvent& pong) {
  std::atomic<bool> bStop{false};
  std::atomic<int64> nRounds{0};
  std::thread partner([&] {
    for (;;) {
      ping.Wait();
      if (bStop.load(std::memory_order_relaxed)) break;
      nRounds.fetch_add(1, std::memory_order_relaxed);
      pong.Set();
    }
  });
  for (auto _ : state) {
    ping.Set();
    pong.Wait();
  }
  bStop = true;
  ping.Set();
  partner.join();
  if (nRounds.load() != static_cast<int64>(state.iterations())) state.SkipWithError("lost a round");
  state.SetItemsProcessed(state.iterations());
}
}  // namespace

static void BM_EventPingPong(benchmark::State& state) {
  CThreadEvent ping(false), pong(false);
  PingPong(state, ping, pong);
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

static void BM_StdConditionVariablePingPong(benchmark::State& state) {
  StdEvent ping, pong;
  PingPong(state, ping, pong);
}
BENCHMARK(BM_StdConditionVariablePingPong)->UseRealTime();

// ---------------------------------------------------------------------------
// Read side: acquire and release, one thread or 8.
// ---------------------------------------------------------------------------
static volatile int64 g_sharedValue = 42;

static void BM_RWLockRead(benchmark::State& state) {
  static CThreadRWLock s_lock;
  int64 sum = 0;
  for (auto _ : state) {
    s_lock.LockForRead();
    sum += g_sharedValue;
    s_lock.UnlockRead();
  }
  benchmark::DoNotOptimize(sum);
  if (sum != 42 * static_cast<int64>(state.iterations())) state.SkipWithError("wrong reads");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RWLockRead);
BENCHMARK(BM_RWLockRead)->Threads(8)->UseRealTime();

static void BM_StdSharedMutexRead(benchmark::State& state) {
  static std::shared_mutex s_mutex;
  int64 sum = 0;
  for (auto _ : state) {
    s_mutex.lock_shared();
    sum += g_sharedValue;
    s_mutex.unlock_shared();
  }
  benchmark::DoNotOptimize(sum);
  if (sum != 42 * static_cast<int64>(state.iterations())) state.SkipWithError("wrong reads");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdSharedMutexRead);
BENCHMARK(BM_StdSharedMutexRead)->Threads(8)->UseRealTime();

// ---------------------------------------------------------------------------
// Named full mutex, uncontended: one iteration is a take and a release.
// ---------------------------------------------------------------------------
namespace {
void NamedMutexTakeRelease(benchmark::State& state, uint32 dwTimeout) {
  char szName[64];
  snprintf(szName, sizeof(szName), "/plinth-bench-mutex-%d", static_cast<int>(getpid()));
  CThreadFullMutex mtx(false, szName);
  if (!mtx) {
    state.SkipWithError("named mutex unusable");
    return;
  }
  int64 nTaken = 0;
  for (auto _ : state) {
    if (mtx.Wait(dwTimeout)) ++nTaken;
    mtx.Release();
  }
  if (nTaken != static_cast<int64>(state.iterations())) state.SkipWithError("a take failed");
  state.SetItemsProcessed(state.iterations());
}
}  // namespace

static void BM_NamedMutexTakeRelease(benchmark::State& state) { NamedMutexTakeRelease(state, TT_INFINITE); }
BENCHMARK(BM_NamedMutexTakeRelease);

static void BM_NamedMutexTimedTakeRelease(benchmark::State& state) { NamedMutexTakeRelease(state, 1000); }
BENCHMARK(BM_NamedMutexTimedTakeRelease);

BENCHMARK_MAIN();
