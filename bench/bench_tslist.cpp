// Throughput of the lock-free list and queue with 1 producer + 1 consumer
// (Threads(2)) and 4 + 4 (Threads(8)): the first half of the threads push,
// the second half pop. Every pushed value is popped (consumers spin until
// they get one), and the sums are checked once the run is over. Beside ours,
// when their headers are installed: boost::lockfree::stack and ::queue, and
// moodycamel::ConcurrentQueue.
//
// Ours recycle nodes through a free list (TSListBase_Pop on the producer
// side, the free-list push inside TSQueue_PopIntoFreeList or TSListBase_Push
// on the consumer side), as the boost containers do internally.
#include "plinth/threadtools.h"

#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#if __has_include(<boost/lockfree/stack.hpp>) && __has_include(<boost/lockfree/queue.hpp>)
#define PLINTH_BENCH_HAVE_BOOST 1
#include <boost/lockfree/queue.hpp>
#include <boost/lockfree/stack.hpp>
#endif
#if __has_include(<concurrentqueue/concurrentqueue.h>)
#define PLINTH_BENCH_HAVE_MOODYCAMEL 1
#include <concurrentqueue/concurrentqueue.h>
#elif __has_include(<concurrentqueue.h>)
#define PLINTH_BENCH_HAVE_MOODYCAMEL 1
#include <concurrentqueue.h>
#endif

namespace {

const int k_nPoolNodes = 16384;

struct alignas(16) ValueNode {
  TSLNodeBase_t link;
  uint64 value;
};

std::atomic<uint64> g_nPushedSum{0};
std::atomic<uint64> g_nPoppedSum{0};

bool IsProducer(const benchmark::State& state) { return state.thread_index() < state.threads() / 2; }

// Every benchmark puts its thread i on processor i, so that all containers
// are measured with the same placement (two threads on one core or on two
// distant ones change the 1+1 figures several-fold otherwise).
void PinThread(const benchmark::State& state) {
  const long nCpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (nCpus <= 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(int(state.thread_index() % nCpus), &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Checks, on the last thread out, that every value pushed was popped.
void Settle(benchmark::State& state, uint64 nLocalSum) {
  (IsProducer(state) ? g_nPushedSum : g_nPoppedSum).fetch_add(nLocalSum);
  state.SetItemsProcessed(state.iterations());
}
void CheckSums(benchmark::State& state) {
  if (g_nPushedSum.load() != g_nPoppedSum.load()) state.SkipWithError("values lost or duplicated");
  g_nPushedSum = 0;
  g_nPoppedSum = 0;
}

// --- ours -------------------------------------------------------------------

// The list and its free list are separate objects, each on its own cache line.
struct OurList {
  alignas(64) TSLHead_t list;
  alignas(64) TSLHead_t freeList;
  std::vector<ValueNode> pool;
  OurList() : pool(k_nPoolNodes) {
    TSListBase_Init(&list);
    TSListBase_Init(&freeList);
    for (ValueNode& n : pool) TSListBase_Push(&freeList, &n.link);
  }
};
OurList& TheList() {
  static OurList* s_p = new OurList;
  return *s_p;
}

void BM_TSListBase_PushPop(benchmark::State& state) {
  OurList& l = TheList();
  uint64 nSum = 0;
  uint64 i = 1;
  const bool bProducer = IsProducer(state);
  PinThread(state);
  for (auto _ : state) {
    if (bProducer) {
      TSLNodeBase_t* p;
      while (!(p = TSListBase_Pop(&l.freeList))) __builtin_ia32_pause();
      reinterpret_cast<ValueNode*>(p)->value = i;
      nSum += i++;
      TSListBase_Push(&l.list, p);
    } else {
      TSLNodeBase_t* p;
      while (!(p = TSListBase_Pop(&l.list))) __builtin_ia32_pause();
      nSum += reinterpret_cast<ValueNode*>(p)->value;
      TSListBase_Push(&l.freeList, p);
    }
  }
  Settle(state, nSum);
}

struct OurQueue {
  alignas(64) TSQueueBase_t q;  // all three parts on one cache line
  std::vector<ValueNode> pool;
  OurQueue() : pool(k_nPoolNodes + 1) {
    TSListBase_Init(&q.m_FreeList);
    TSQueueBase_Init(&q, &pool[0].link);
    for (int i = 1; i <= k_nPoolNodes; ++i) TSListBase_Push(&q.m_FreeList, &pool[size_t(i)].link);
  }
};
OurQueue& TheQueue() {
  static OurQueue* s_p = new OurQueue;
  return *s_p;
}

void BM_TSQueueBase_PushPop(benchmark::State& state) {
  OurQueue& oq = TheQueue();
  uint64 nSum = 0;
  uint64 i = 1;
  const bool bProducer = IsProducer(state);
  PinThread(state);
  for (auto _ : state) {
    if (bProducer) {
      TSLNodeBase_t* p;
      while (!(p = TSListBase_Pop(&oq.q.m_FreeList))) __builtin_ia32_pause();
      reinterpret_cast<ValueNode*>(p)->value = i;
      nSum += i++;
      TSQueueBase_Push(&oq.q, p);
    } else {
      uint64 v;
      while (!TSQueue_PopIntoFreeList(&oq.q, &v, offsetof(ValueNode, value), sizeof(v)))
        __builtin_ia32_pause();
      nSum += v;
    }
  }
  Settle(state, nSum);
}

// The same queue with the released nodes kept on a free list of the
// caller's, on its own cache line, popped with TSQueueBase_Pop: shows what
// sharing one line between head, tail and free list costs.
struct alignas(64) SeparateFreeList {
  TSLHead_t head;
  SeparateFreeList() { TSListBase_Init(&head); }
};
SeparateFreeList& TheSeparateFreeList() {
  static SeparateFreeList* s_p = [] {
    SeparateFreeList* p = new SeparateFreeList;
    OurQueue& oq = TheQueue();
    // Move the queue's free nodes over once.
    while (TSLNodeBase_t* n = TSListBase_Pop(&oq.q.m_FreeList)) TSListBase_Push(&p->head, n);
    return p;
  }();
  return *s_p;
}

void BM_TSQueueBase_PushPop_OwnFreeList(benchmark::State& state) {
  OurQueue& oq = TheQueue();
  SeparateFreeList& fl = TheSeparateFreeList();
  uint64 nSum = 0;
  uint64 i = 1;
  const bool bProducer = IsProducer(state);
  PinThread(state);
  for (auto _ : state) {
    if (bProducer) {
      TSLNodeBase_t* p;
      while (!(p = TSListBase_Pop(&fl.head))) __builtin_ia32_pause();
      reinterpret_cast<ValueNode*>(p)->value = i;
      nSum += i++;
      TSQueueBase_Push(&oq.q, p);
    } else {
      TSLNodeBase_t* p;
      while (!(p = TSQueueBase_Pop(&oq.q, offsetof(ValueNode, value), sizeof(uint64))))
        __builtin_ia32_pause();
      nSum += reinterpret_cast<ValueNode*>(p)->value;
      TSListBase_Push(&fl.head, p);
    }
  }
  Settle(state, nSum);
}

// --- comparisons ------------------------------------------------------------

#if PLINTH_BENCH_HAVE_BOOST
// boost's stack and queue share push/pop(v), so one body measures both.
template <class TContainer>
TContainer& TheBoostContainer() {
  static auto* s_p = new TContainer(k_nPoolNodes);
  return *s_p;
}
template <class TContainer>
void BM_BoostPushPop(benchmark::State& state) {
  auto& c = TheBoostContainer<TContainer>();
  uint64 nSum = 0, i = 1;
  const bool bProducer = IsProducer(state);
  PinThread(state);
  for (auto _ : state) {
    if (bProducer) {
      while (!c.push(i)) __builtin_ia32_pause();
      nSum += i++;
    } else {
      uint64 v;
      while (!c.pop(v)) __builtin_ia32_pause();
      nSum += v;
    }
  }
  Settle(state, nSum);
}
void BM_BoostStack_PushPop(benchmark::State& state) {
  BM_BoostPushPop<boost::lockfree::stack<uint64>>(state);
}
void BM_BoostQueue_PushPop(benchmark::State& state) {
  BM_BoostPushPop<boost::lockfree::queue<uint64>>(state);
}
#endif

#if PLINTH_BENCH_HAVE_MOODYCAMEL
moodycamel::ConcurrentQueue<uint64>& TheMoodyQueue() {
  static auto* s_p = new moodycamel::ConcurrentQueue<uint64>(k_nPoolNodes);
  return *s_p;
}
void BM_MoodycamelQueue_PushPop(benchmark::State& state) {
  auto& q = TheMoodyQueue();
  uint64 nSum = 0, i = 1;
  const bool bProducer = IsProducer(state);
  PinThread(state);
  for (auto _ : state) {
    if (bProducer) {
      while (!q.enqueue(i)) __builtin_ia32_pause();
      nSum += i++;
    } else {
      uint64 v;
      while (!q.try_dequeue(v)) __builtin_ia32_pause();
      nSum += v;
    }
  }
  Settle(state, nSum);
}
#endif

// Checks the previous benchmark's sums (all its threads have settled by the
// time the next benchmark starts).
void BM_ZZ_CheckSums(benchmark::State& state) {
  for (auto _ : state) {
  }
  CheckSums(state);
}

#define PLINTH_PC_BENCH(fn)                                           \
  BENCHMARK(fn)->Threads(2)->Threads(8)->UseRealTime()->MinTime(0.5); \
  BENCHMARK(BM_ZZ_CheckSums)->Iterations(1)->Name(#fn "_check")

PLINTH_PC_BENCH(BM_TSListBase_PushPop);
#if PLINTH_BENCH_HAVE_BOOST
PLINTH_PC_BENCH(BM_BoostStack_PushPop);
#endif
PLINTH_PC_BENCH(BM_TSQueueBase_PushPop);
PLINTH_PC_BENCH(BM_TSQueueBase_PushPop_OwnFreeList);
#if PLINTH_BENCH_HAVE_BOOST
PLINTH_PC_BENCH(BM_BoostQueue_PushPop);
#endif
#if PLINTH_BENCH_HAVE_MOODYCAMEL
PLINTH_PC_BENCH(BM_MoodycamelQueue_PushPop);
#endif

}  // namespace

BENCHMARK_MAIN();
