// Model-based tests of the lock-free list and queue: seeded random sequences
// of operations, checked against a model.
//
//   - Single thread: every operation is compared at once with a std::deque
//     (LIFO for the list, FIFO for the queue), counts included.
//   - Several threads (2, 4, 8) on a small pool of recycled nodes: after the
//     join, the values popped plus the values still in the container must be
//     exactly the values pushed (multiset equality: nothing lost, nothing
//     duplicated, nothing invented), every node must be accounted for once,
//     and the counts of the quiescent container must agree.
//
// PLINTH_TSLIST_MODEL_SEED=<n> replays a run (the seed is printed with every
// failure); PLINTH_STRESS_SCALE=<n> multiplies the number of operations.
// When PLINTH_SOAK_OPS_FILE names a file, each test appends a line
// "<test name> <operations done>" to it (used by tools/soak.sh).
#include "plinth/threadtools.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

using QuarlThreadTools::CTSListBase;
using QuarlThreadTools::CTSQueue;

namespace {

// ---------------------------------------------------------------------------
// Run parameters
// ---------------------------------------------------------------------------

uint64 ModelSeed() {
  static const uint64 s_seed = [] {
    if (const char* psz = getenv("PLINTH_TSLIST_MODEL_SEED")) return uint64(strtoull(psz, nullptr, 0));
    return uint64(std::random_device{}()) << 32 | std::random_device{}();
  }();
  return s_seed;
}

int StressScale() {
  const char* psz = getenv("PLINTH_STRESS_SCALE");
  int n = psz ? atoi(psz) : 1;
  return n > 0 ? n : 1;
}

std::string SeedNote() {
  return "seed " + std::to_string(ModelSeed()) +
         " (replay with PLINTH_TSLIST_MODEL_SEED=" + std::to_string(ModelSeed()) + ")";
}

void ReportOps(uint64 nOps) {
  const char* pszFile = getenv("PLINTH_SOAK_OPS_FILE");
  if (!pszFile || !*pszFile) return;
  const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
  if (FILE* f = fopen(pszFile, "a")) {
    fprintf(f, "%s.%s %llu\n", pInfo->test_suite_name(), pInfo->name(),
            static_cast<unsigned long long>(nOps));
    fclose(f);
  }
}

// A unique value per (thread, push): the thread in the top bits.
uint64 MakeValue(int nThread, uint64 nCounter) { return (uint64(nThread + 1) << 40) | nCounter; }

// Multiset equality of what went in and what came out (popped + left over),
// with the first few differences named.
void ExpectSameMultiset(std::vector<uint64> in, std::vector<uint64> out) {
  std::sort(in.begin(), in.end());
  std::sort(out.begin(), out.end());
  if (in == out) return;
  std::vector<uint64> missing, extra;
  std::set_difference(in.begin(), in.end(), out.begin(), out.end(), std::back_inserter(missing));
  std::set_difference(out.begin(), out.end(), in.begin(), in.end(), std::back_inserter(extra));
  std::string text;
  for (size_t i = 0; i < missing.size() && i < 5; ++i) text += " lost " + std::to_string(missing[i]);
  for (size_t i = 0; i < extra.size() && i < 5; ++i) text += " extra " + std::to_string(extra[i]);
  ADD_FAILURE() << in.size() << " values pushed, " << out.size() << " came out; " << missing.size()
                << " lost, " << extra.size() << " duplicated or invented:" << text;
}

// ---------------------------------------------------------------------------
// Nodes. The payload repeats a function of the value in every word, so a
// torn or misplaced copy is seen when the value comes out.
// ---------------------------------------------------------------------------

const int k_nMaxPayloadWords = 8;

struct alignas(16) ModelNode {
  TSLNodeBase_t link;
  uint64 words[k_nMaxPayloadWords];
};
const uint32 k_nPayloadOffset = offsetof(ModelNode, words);

uint64 PayloadWord(uint64 value, int i) { return i == 0 ? value : value * 0x9E3779B97F4A7C15ull + uint64(i); }

void WritePayload(ModelNode* p, uint64 value) {
  for (int i = 0; i < k_nMaxPayloadWords; ++i) p->words[i] = PayloadWord(value, i);
}

// Checks a payload copied out with nBytes bytes; false (with a failure) when torn.
bool CheckPayload(const uint64* pWords, uint32 nBytes) {
  const uint64 value = pWords[0];
  for (uint32 i = 1; i < nBytes / 8; ++i) {
    if (pWords[i] != PayloadWord(value, int(i))) {
      ADD_FAILURE() << "torn payload of value " << value << " at word " << i;
      return false;
    }
  }
  if (nBytes % 8) {
    // The partial last word: exactly its first nBytes % 8 bytes.
    const uint64 expect = PayloadWord(value, int(nBytes / 8));
    if (memcmp(&pWords[nBytes / 8], &expect, nBytes % 8) != 0) {
      ADD_FAILURE() << "torn payload tail of value " << value;
      return false;
    }
  }
  return true;
}

ModelNode* AsModel(TSLNodeBase_t* p) { return reinterpret_cast<ModelNode*>(p); }

// ---------------------------------------------------------------------------
// Single thread: operation by operation against std::deque.
// ---------------------------------------------------------------------------

TEST(TSListModel, SingleThreadLifoAgainstDeque) {
  SCOPED_TRACE(SeedNote());
  std::mt19937_64 rng(ModelSeed());
  CTSListBase list;
  std::vector<ModelNode> pool(200);
  std::vector<ModelNode*> free;
  for (ModelNode& n : pool) free.push_back(&n);
  std::deque<uint64> model;
  uint64 nCounter = 0;
  const int nOps = 20000;

  for (int op = 0; op < nOps; ++op) {
    const int choice = int(rng() % 100);
    if (choice < 45 && !free.empty()) {
      ModelNode* p = free.back();
      free.pop_back();
      const uint64 v = MakeValue(0, nCounter++);
      WritePayload(p, v);
      if (choice & 1)
        list.Push(&p->link);
      else
        TSListBase_Push(list.GetHead(), &p->link);
      model.push_back(v);
    } else if (choice < 90) {
      TSLNodeBase_t* p = (choice & 1) ? list.Pop() : TSListBase_Pop(list.GetHead());
      if (model.empty()) {
        ASSERT_EQ(p, nullptr) << "op " << op << ": pop of an empty list";
        continue;
      }
      ASSERT_NE(p, nullptr) << "op " << op << ": pop returned null with " << model.size() << " values";
      ASSERT_EQ(AsModel(p)->words[0], model.back()) << "op " << op << ": not the last value pushed";
      model.pop_back();
      free.push_back(AsModel(p));
    } else if (choice < 95) {
      // Detach all: the chain comes newest first and its depth is reported.
      uint32 nDepth = ~0u;
      TSLNodeBase_t* pChain = TSListBase_SwapList(list.GetHead(), nullptr, 0, &nDepth);
      ASSERT_EQ(nDepth, model.size()) << "op " << op;
      for (; pChain; pChain = pChain->Next) {
        ASSERT_FALSE(model.empty()) << "op " << op << ": chain longer than the model";
        ASSERT_EQ(AsModel(pChain)->words[0], model.back()) << "op " << op;
        model.pop_back();
        free.push_back(AsModel(pChain));
      }
      ASSERT_TRUE(model.empty()) << "op " << op << ": chain shorter than the model";
    } else {
      ASSERT_EQ(list.Count(), int(model.size())) << "op " << op;
      ASSERT_EQ(TSListBase_UnsafePeek(list.GetHead()) == nullptr, model.empty()) << "op " << op;
    }
  }
  EXPECT_EQ(list.Count(), int(model.size()));
  ReportOps(nOps);
}

// Payload sizes of the queue tests: one word, a size that is not a multiple
// of 8 (copied through the buffer into the destination), and 64 bytes
// (larger than the fixed buffer).
const uint32 k_aPayloadSizes[] = {8, 12, 64};

class TSQueueModelSingle : public ::testing::TestWithParam<uint32> {};

TEST_P(TSQueueModelSingle, FifoAgainstDeque) {
  SCOPED_TRACE(SeedNote());
  const uint32 nBytes = GetParam();
  std::mt19937_64 rng(ModelSeed() ^ nBytes);
  std::vector<ModelNode> pool(200);
  alignas(16) TSQueueBase_t q;
  TSListBase_Init(&q.m_FreeList);
  TSQueueBase_Init(&q, &pool[0].link);
  std::vector<ModelNode*> free;
  for (size_t i = 1; i < pool.size(); ++i) free.push_back(&pool[i]);
  std::deque<uint64> model;
  uint64 nCounter = 0;
  const int nOps = 20000;

  for (int op = 0; op < nOps; ++op) {
    const int choice = int(rng() % 100);
    if (choice < 45) {
      // Nodes come from the thread's own stock or from the queue's free list.
      TSLNodeBase_t* pNode = nullptr;
      if (!free.empty() && (choice & 1)) {
        pNode = &free.back()->link;
        free.pop_back();
      } else {
        pNode = TSListBase_Pop(&q.m_FreeList);
      }
      if (!pNode) continue;
      const uint64 v = MakeValue(0, nCounter++);
      WritePayload(AsModel(pNode), v);
      TSQueueBase_Push(&q, pNode);
      model.push_back(v);
    } else if (choice < 70) {
      TSLNodeBase_t* p = TSQueueBase_Pop(&q, k_nPayloadOffset, nBytes);
      if (model.empty()) {
        ASSERT_EQ(p, nullptr) << "op " << op << ": pop of an empty queue";
        continue;
      }
      ASSERT_NE(p, nullptr) << "op " << op << ": pop returned null with " << model.size() << " values";
      ASSERT_EQ(AsModel(p)->words[0], model.front()) << "op " << op << ": not the oldest value";
      // The released node carries the value in whole words.
      ASSERT_TRUE(CheckPayload(AsModel(p)->words, (nBytes + 7) / 8 * 8)) << "op " << op;
      model.pop_front();
      free.push_back(AsModel(p));
    } else if (choice < 95) {
      uint64 dest[k_nMaxPayloadWords + 1];
      memset(dest, 0xA5, sizeof(dest));
      const bool bGot = TSQueue_PopIntoFreeList(&q, dest, k_nPayloadOffset, nBytes);
      ASSERT_EQ(bGot, !model.empty()) << "op " << op;
      const unsigned char* pb = reinterpret_cast<const unsigned char*>(dest);
      const uint32 nUntouchedFrom = bGot ? nBytes : 0;
      for (uint32 i = nUntouchedFrom; i < sizeof(dest); ++i)
        ASSERT_EQ(pb[i], 0xA5) << "op " << op << ": byte " << i << " written past the payload";
      if (!bGot) continue;
      ASSERT_EQ(dest[0], model.front()) << "op " << op << ": not the oldest value";
      ASSERT_TRUE(CheckPayload(dest, nBytes)) << "op " << op;
      model.pop_front();
    } else {
      ASSERT_EQ(TSQueueBase_UnsafePeek(&q) == reinterpret_cast<TSLNodeBase_t*>(&q.m_HeadTailPair.m_Tail),
                model.empty())
          << "op " << op;
      ASSERT_TRUE(TSQueue_UnsafeDebugCheck(&q, int(model.size()))) << "op " << op;
    }
  }
  // Every node is the dummy, in the queue, on the free list or in our stock.
  EXPECT_EQ(1 + model.size() + (q.m_FreeList.Value & 0xFFFF) + free.size(), pool.size());
  ReportOps(nOps);
}

INSTANTIATE_TEST_SUITE_P(Payload, TSQueueModelSingle, ::testing::ValuesIn(k_aPayloadSizes),
                         [](const ::testing::TestParamInfo<uint32>& rowInfo) {
                           return "Bytes" + std::to_string(rowInfo.param);
                         });

// ---------------------------------------------------------------------------
// Several threads. Each thread keeps a small stock of nodes; a popped node
// joins the popping thread's stock, so nodes wander between threads and are
// pushed again while others may still hold stale snapshots of them. A pool
// of few nodes per thread keeps that reuse frequent.
// ---------------------------------------------------------------------------

const int k_nNodesPerThread = 16;

int OpsPerThread(int nThreads) { return (160000 / nThreads) * StressScale(); }

// What one thread did; merged after the join.
struct ThreadLog {
  std::vector<uint64> pushed;
  std::vector<uint64> popped;
  std::vector<ModelNode*> stock;
  uint64 nOps = 0;
};

// What all threads did, gathered after the join.
struct RunTotals {
  std::vector<uint64> in, out;
  size_t nStock = 0;
  uint64 nOps = 0;
};

RunTotals Gather(const std::vector<ThreadLog>& logs) {
  RunTotals t;
  for (const ThreadLog& log : logs) {
    t.in.insert(t.in.end(), log.pushed.begin(), log.pushed.end());
    t.out.insert(t.out.end(), log.popped.begin(), log.popped.end());
    t.nStock += log.stock.size();
    t.nOps += log.nOps;
  }
  return t;
}

// Start all threads at once so that they overlap even on a loaded machine.
template <class Fn>
void RunThreads(int nThreads, Fn fn) {
  std::atomic<int> nReady{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < nThreads; ++t) {
    threads.emplace_back([&, t] {
      nReady.fetch_add(1);
      while (nReady.load() < nThreads) std::this_thread::yield();
      fn(t);
    });
  }
  for (std::thread& th : threads) th.join();
}

class TSListModelThreads : public ::testing::TestWithParam<int> {};

TEST_P(TSListModelThreads, MultisetOfPushedAndPopped) {
  SCOPED_TRACE(SeedNote());
  const int nThreads = GetParam();
  const int nOps = OpsPerThread(nThreads);
  CTSListBase list;
  std::vector<ModelNode> pool(size_t(nThreads) * k_nNodesPerThread);
  std::vector<ThreadLog> logs(nThreads);
  for (int t = 0; t < nThreads; ++t)
    for (int i = 0; i < k_nNodesPerThread; ++i)
      logs[t].stock.push_back(&pool[size_t(t) * k_nNodesPerThread + i]);
  std::atomic<int> nDepthFaults{0};

  RunThreads(nThreads, [&](int t) {
    std::mt19937_64 rng(ModelSeed() + uint64(t) * 0x100000001ull + uint64(nThreads));
    ThreadLog& log = logs[t];
    uint64 nCounter = 0;
    auto push = [&](bool bExported) {
      ModelNode* p = log.stock.back();
      log.stock.pop_back();
      const uint64 v = MakeValue(t, nCounter++);
      p->words[0] = v;
      if (bExported)
        TSListBase_Push(list.GetHead(), &p->link);
      else
        list.Push(&p->link);
      log.pushed.push_back(v);
    };
    auto take = [&](TSLNodeBase_t* p) {
      log.popped.push_back(AsModel(p)->words[0]);
      log.stock.push_back(AsModel(p));
    };
    for (int op = 0; op < nOps; ++op) {
      const int choice = int(rng() % 100);
      if (choice < 40) {
        if (!log.stock.empty()) push(choice & 1);
      } else if (choice < 50) {
        // A batch of pushes in a row, as many as the stock allows.
        for (int n = 1 + int(rng() % 6); n > 0 && !log.stock.empty(); --n) push(n & 1);
      } else if (choice < 90) {
        if (TSLNodeBase_t* p = (choice & 1) ? list.Pop() : TSListBase_Pop(list.GetHead())) take(p);
      } else if (choice < 95) {
        // Detach all: the reported depth is the length of the chain taken,
        // since depth and first node change together.
        uint32 nDepth = 0;
        uint32 nChain = 0;
        // A walk longer than the pool means a cycle: stop there.
        TSLNodeBase_t* p = TSListBase_SwapList(list.GetHead(), nullptr, 0, &nDepth);
        for (; p && nChain <= pool.size(); ++nChain) {
          TSLNodeBase_t* pNext = p->Next;
          take(p);
          p = pNext;
        }
        if (nChain != nDepth) nDepthFaults.fetch_add(1);
      } else {
        const int nCount = list.Count();
        if (nCount < 0 || size_t(nCount) > pool.size()) nDepthFaults.fetch_add(1);
      }
      ++log.nOps;
    }
  });

  EXPECT_EQ(nDepthFaults.load(), 0)
      << "a detached chain's length differed from its depth, or a count was out of range";
  // Quiescent: the count is exact and the chain holds what the model says.
  RunTotals totals = Gather(logs);
  std::vector<uint64>& in = totals.in;
  std::vector<uint64>& out = totals.out;
  const size_t nStock = totals.nStock;
  const uint64 nOpsDone = totals.nOps;
  const size_t nLeft = in.size() - std::min(in.size(), out.size());
  EXPECT_EQ(list.Count(), int(nLeft));
  uint32 nDepth = 0;
  size_t nChain = 0;
  for (TSLNodeBase_t* p = TSListBase_SwapList(list.GetHead(), nullptr, 0, &nDepth);
       p && nChain <= pool.size(); p = p->Next, ++nChain)
    out.push_back(AsModel(p)->words[0]);
  EXPECT_EQ(nChain, nDepth);
  EXPECT_EQ(nStock + nChain, pool.size()) << "every node is in one stock or in the list";
  ExpectSameMultiset(in, out);
  ReportOps(nOpsDone);
}

INSTANTIATE_TEST_SUITE_P(Threads, TSListModelThreads, ::testing::Values(2, 4, 8),
                         [](const ::testing::TestParamInfo<int>& rowInfo) {
                           return std::to_string(rowInfo.param) + "Threads";
                         });

struct QueueThreadsCase {
  int nThreads;
  uint32 nBytes;
};

class TSQueueModelThreads : public ::testing::TestWithParam<QueueThreadsCase> {};

TEST_P(TSQueueModelThreads, MultisetOfPushedAndPopped) {
  SCOPED_TRACE(SeedNote());
  const int nThreads = GetParam().nThreads;
  const uint32 nBytes = GetParam().nBytes;
  const int nOps = OpsPerThread(nThreads);
  std::vector<ModelNode> pool(size_t(nThreads) * k_nNodesPerThread + 1);
  alignas(16) TSQueueBase_t q;
  TSListBase_Init(&q.m_FreeList);
  TSQueueBase_Init(&q, &pool[0].link);
  std::vector<ThreadLog> logs(nThreads);
  for (int t = 0; t < nThreads; ++t)
    for (int i = 0; i < k_nNodesPerThread; ++i)
      logs[t].stock.push_back(&pool[1 + size_t(t) * k_nNodesPerThread + i]);
  std::atomic<int> nTorn{0};

  RunThreads(nThreads, [&](int t) {
    std::mt19937_64 rng(ModelSeed() + uint64(t) * 0x100000001ull + uint64(nThreads) * 131 + nBytes);
    ThreadLog& log = logs[t];
    uint64 nCounter = 0;
    auto push = [&](bool bFromFreeList) {
      TSLNodeBase_t* pNode = nullptr;
      if (bFromFreeList || log.stock.empty()) {
        pNode = TSListBase_Pop(&q.m_FreeList);
      } else {
        pNode = &log.stock.back()->link;
        log.stock.pop_back();
      }
      if (!pNode) return;
      const uint64 v = MakeValue(t, nCounter++);
      WritePayload(AsModel(pNode), v);
      TSQueueBase_Push(&q, pNode);
      log.pushed.push_back(v);
    };
    for (int op = 0; op < nOps; ++op) {
      const int choice = int(rng() % 100);
      if (choice < 35) {
        push(choice & 1);
      } else if (choice < 45) {
        for (int n = 1 + int(rng() % 6); n > 0; --n) push(n & 1);
      } else if (choice < 70) {
        // The released node (the old dummy) carries the value in whole words.
        if (TSLNodeBase_t* p = TSQueueBase_Pop(&q, k_nPayloadOffset, nBytes)) {
          if (!CheckPayload(AsModel(p)->words, (nBytes + 7) / 8 * 8)) nTorn.fetch_add(1);
          log.popped.push_back(AsModel(p)->words[0]);
          log.stock.push_back(AsModel(p));
        }
      } else {
        uint64 dest[k_nMaxPayloadWords];
        if (TSQueue_PopIntoFreeList(&q, dest, k_nPayloadOffset, nBytes)) {
          if (!CheckPayload(dest, nBytes)) nTorn.fetch_add(1);
          log.popped.push_back(dest[0]);
        }
      }
      ++log.nOps;
    }
  });

  EXPECT_EQ(nTorn.load(), 0) << "values came out torn";
  RunTotals totals = Gather(logs);
  std::vector<uint64>& in = totals.in;
  std::vector<uint64>& out = totals.out;
  const size_t nStock = totals.nStock;
  const uint64 nOpsDone = totals.nOps;
  // Quiescent: the debug check agrees with the model's count, then the
  // queue is drained in order of what is left.
  const int nLeft = int(in.size()) - int(std::min(in.size(), out.size()));
  EXPECT_TRUE(TSQueue_UnsafeDebugCheck(&q, nLeft)) << nLeft << " values expected in the queue";
  int nDrained = 0;
  uint64 dest[k_nMaxPayloadWords];
  while (nDrained <= nLeft && TSQueue_PopIntoFreeList(&q, dest, k_nPayloadOffset, nBytes)) {
    out.push_back(dest[0]);
    ++nDrained;
  }
  EXPECT_EQ(nDrained, nLeft);
  EXPECT_TRUE(TSQueue_UnsafeDebugCheck(&q, 0));
  EXPECT_EQ(1 + nStock + (q.m_FreeList.Value & 0xFFFF), pool.size())
      << "every node is the dummy, on the free list or in one stock";
  ExpectSameMultiset(in, out);
  ReportOps(nOpsDone);
}

INSTANTIATE_TEST_SUITE_P(Threads, TSQueueModelThreads,
                         ::testing::Values(QueueThreadsCase{2, 8}, QueueThreadsCase{4, 8},
                                           QueueThreadsCase{8, 8}, QueueThreadsCase{4, 12},
                                           QueueThreadsCase{4, 64}),
                         [](const ::testing::TestParamInfo<QueueThreadsCase>& rowInfo) {
                           return std::to_string(rowInfo.param.nThreads) + "Threads" +
                                  std::to_string(rowInfo.param.nBytes) + "Bytes";
                         });

// The typed queue with a value that is not a multiple of 8 bytes, its nodes
// allocated on demand and recycled through the queue's own free list.
struct Odd12 {
  uint32 lo;
  uint32 hi;
  uint32 check;
};

TEST(TSQueueModelTyped, FourThreadsOwnFreeList) {
  SCOPED_TRACE(SeedNote());
  const int nThreads = 4;
  const int nOps = OpsPerThread(nThreads);
  CTSQueue<Odd12> q;
  std::vector<ThreadLog> logs(nThreads);
  std::atomic<int> nTorn{0};
  auto check = [](uint64 v) { return uint32(v * 2654435761u) ^ 0x5bd1e995u; };

  RunThreads(nThreads, [&](int t) {
    std::mt19937_64 rng(ModelSeed() + uint64(t) + 77);
    ThreadLog& log = logs[t];
    uint64 nCounter = 0;
    for (int op = 0; op < nOps; ++op) {
      if (rng() % 2) {
        const uint64 v = MakeValue(t, nCounter++);
        q.PushItem(Odd12{uint32(v), uint32(v >> 32), check(v)});
        log.pushed.push_back(v);
      } else {
        Odd12 item;
        if (q.PopItem(&item)) {
          const uint64 v = uint64(item.hi) << 32 | item.lo;
          if (item.check != check(v)) nTorn.fetch_add(1);
          log.popped.push_back(v);
        }
      }
      ++log.nOps;
    }
  });

  EXPECT_EQ(nTorn.load(), 0);
  RunTotals totals = Gather(logs);
  std::vector<uint64>& in = totals.in;
  std::vector<uint64>& out = totals.out;
  const uint64 nOpsDone = totals.nOps;
  const int nLeft = int(in.size()) - int(std::min(in.size(), out.size()));
  EXPECT_TRUE(TSQueue_UnsafeDebugCheck(q.GetBase(), nLeft));
  Odd12 item;
  while (q.PopItem(&item)) out.push_back(uint64(item.hi) << 32 | item.lo);
  EXPECT_TRUE(q.IsEmpty());
  ExpectSameMultiset(in, out);
  ReportOps(nOpsDone);
}

}  // namespace
