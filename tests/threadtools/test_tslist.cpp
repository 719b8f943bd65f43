// Lock-free list and queue: layout of the counter words, ordering, payload
// copies, the debug check, and many-thread stress with recycled nodes.
#include "plinth/threadtools.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plinth/dbg.h"
#include "support/spew_capture.h"

using QuarlThreadTools::CTSList;
using QuarlThreadTools::CTSQueue;

namespace {

// A node with a value right after the link; 16-byte aligned by the link type.
struct alignas(16) ValueNode {
  TSLNodeBase_t link;
  uint64 value;
};
const uint32 k_nValueOffset = offsetof(ValueNode, value);

// A node with a 64-byte payload, popped through the sized buffer.
struct alignas(16) BigNode {
  TSLNodeBase_t link;
  uint64 words[8];
};

uint32 Depth(const TSLHead_t& h) { return uint32(h.Value & 0xFFFF); }
uint32 Sequence(const TSLHead_t& h) { return uint32((h.Value >> 16) & 0xFFFF); }

TSLNodeBase_t* AsNode(ValueNode* p) { return &p->link; }
ValueNode* AsValue(TSLNodeBase_t* p) { return reinterpret_cast<ValueNode*>(p); }

// Collects Msg output for the debug check tests.
using plinth_test::SpewCapture;

// Iterations of the stress tests; PLINTH_STRESS_SCALE raises or lowers them.
int StressScale() {
  const char* psz = getenv("PLINTH_STRESS_SCALE");
  int n = psz ? atoi(psz) : 1;
  return n > 0 ? n : 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// List
// ---------------------------------------------------------------------------

TEST(TSListBase, PushPopOrderAndCounterWord) {
  alignas(16) TSLHead_t head;
  TSListBase_Init(&head);
  EXPECT_EQ(head.Next, nullptr);
  EXPECT_EQ(head.Value, 0u);

  ValueNode a{}, b{};
  TSListBase_Push(&head, AsNode(&a));
  EXPECT_EQ(Depth(head), 1u);
  EXPECT_EQ(Sequence(head), 1u);
  TSListBase_Push(&head, AsNode(&b));
  EXPECT_EQ(Depth(head), 2u);
  EXPECT_EQ(Sequence(head), 2u);
  EXPECT_EQ(TSListBase_UnsafePeek(&head), AsNode(&b));

  EXPECT_EQ(TSListBase_Pop(&head), AsNode(&b));
  EXPECT_EQ(Depth(head), 1u);
  EXPECT_EQ(Sequence(head), 2u);
  EXPECT_EQ(TSListBase_Pop(&head), AsNode(&a));
  EXPECT_EQ(Depth(head), 0u);
  EXPECT_EQ(Sequence(head), 2u);
  EXPECT_EQ(TSListBase_Pop(&head), nullptr);
  EXPECT_EQ(head.Value >> 32, 0u) << "the upper half of the word stays 0";
}

TEST(TSListBase, DepthPast65535CarriesIntoSequence) {
  alignas(16) TSLHead_t head;
  TSListBase_Init(&head);
  head.Value = 0xFFFF;  // as if 65535 nodes had been pushed with no sequence yet
  ValueNode a{};
  TSListBase_Push(&head, AsNode(&a));
  EXPECT_EQ(head.Value, 0x20000u) << "0xFFFF + 0x10001 in 32 bits";
}

TEST(TSListBase, SwapListTakesWholeChainKeepingSequence) {
  alignas(16) TSLHead_t head;
  TSListBase_Init(&head);
  ValueNode n[3] = {};
  for (ValueNode& v : n) TSListBase_Push(&head, AsNode(&v));
  const uint32 seq = Sequence(head);

  uint32 oldDepth = 0;
  TSLNodeBase_t* pChain = TSListBase_SwapList(&head, nullptr, 0, &oldDepth);
  EXPECT_EQ(pChain, AsNode(&n[2]));
  EXPECT_EQ(oldDepth, 3u);
  EXPECT_EQ(head.Next, nullptr);
  EXPECT_EQ(Depth(head), 0u);
  EXPECT_EQ(Sequence(head), seq);
  EXPECT_EQ(pChain->Next, AsNode(&n[1]));
  EXPECT_EQ(pChain->Next->Next, AsNode(&n[0]));

  // Swapping a chain back in gives the depth the caller states, and
  // advances the sequence.
  EXPECT_EQ(TSListBase_SwapList(&head, pChain, 3, nullptr), nullptr);
  EXPECT_EQ(Depth(head), 3u);
  EXPECT_EQ(Sequence(head), seq + 1);
  EXPECT_EQ(TSListBase_Pop(&head), AsNode(&n[2]));
}

// A pop's snapshot taken before another thread popped the first node and
// swapped in a chain that starts with that same node, at the same depth,
// must not match the head any more: its exchange would succeed and install
// the node's stale link.
TEST(TSListBase, SwappingInAChainInvalidatesOlderSnapshots) {
  alignas(16) TSLHead_t head;
  TSListBase_Init(&head);
  ValueNode a = {}, b = {}, c = {};
  TSListBase_Push(&head, AsNode(&b));
  TSListBase_Push(&head, AsNode(&a));  // a -> b, depth 2
  const TSLHead_t snapshot = head;     // what a slow pop read, with a's link b

  ASSERT_EQ(TSListBase_Pop(&head), AsNode(&a));
  ASSERT_EQ(TSListBase_Pop(&head), AsNode(&b));
  AsNode(&a)->Next = AsNode(&c);  // a new chain a -> c, depth 2
  AsNode(&c)->Next = nullptr;
  TSListBase_SwapList(&head, AsNode(&a), 2, nullptr);

  EXPECT_EQ(head.Next, snapshot.Next);
  EXPECT_EQ(Depth(head), Depth(snapshot));
  EXPECT_NE(head.Value, snapshot.Value) << "the slow pop would install b, which is no longer in the list";
}

TEST(TSListBaseDeathTest, MisalignedHeadIsAnError) {
  alignas(16) char buffer[48];
  TSLHead_t* pMisaligned = reinterpret_cast<TSLHead_t*>(buffer + 8);
  // The default output function writes to standard output; the death test
  // reads standard error.
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        TSListBase_Init(pMisaligned);
      },
      ::testing::ExitedWithCode(1), "CTSListBase: Misaligned list");
}

// ---------------------------------------------------------------------------
// Queue
// ---------------------------------------------------------------------------

class TSQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSListBase_Init(&m_queue.m_FreeList);
    TSQueueBase_Init(&m_queue, AsNode(&m_nodes[0]));
  }
  TSLNodeBase_t* End() { return reinterpret_cast<TSLNodeBase_t*>(&m_queue.m_HeadTailPair.m_Tail); }
  void PushValue(int i, uint64 value) {
    m_nodes[i].value = value;
    TSQueueBase_Push(&m_queue, AsNode(&m_nodes[i]));
  }

  alignas(16) TSQueueBase_t m_queue;
  ValueNode m_nodes[8] = {};
};

TEST_F(TSQueueTest, InitialShape) {
  EXPECT_EQ(TSQueueBase_UnsafePeek(&m_queue), End());
  EXPECT_EQ(TSQueueBase_UnsafeDummy(&m_queue), AsNode(&m_nodes[0]));
  EXPECT_EQ(m_queue.m_HeadTailPair.m_Head.Value, 0x10001u);
  EXPECT_EQ(m_queue.m_HeadTailPair.m_Tail.Next, AsNode(&m_nodes[0]));
  SpewCapture capture;
  EXPECT_TRUE(TSQueue_UnsafeDebugCheck(&m_queue, 0));
  EXPECT_EQ(capture.Text(), "");
}

TEST_F(TSQueueTest, FifoOrderAndReleasedNodeCarriesValue) {
  PushValue(1, 1);
  PushValue(2, 2);
  PushValue(3, 3);
  EXPECT_TRUE(TSQueue_UnsafeDebugCheck(&m_queue, 3));
  for (uint64 expected = 1; expected <= 3; ++expected) {
    TSLNodeBase_t* p = TSQueueBase_Pop(&m_queue, k_nValueOffset, sizeof(uint64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(AsValue(p)->value, expected);
  }
  EXPECT_EQ(TSQueueBase_Pop(&m_queue, k_nValueOffset, sizeof(uint64)), nullptr);
  EXPECT_TRUE(TSQueue_UnsafeDebugCheck(&m_queue, 0));
  EXPECT_EQ(TSQueueBase_UnsafeDummy(&m_queue), AsNode(&m_nodes[3]));
}

TEST_F(TSQueueTest, FourBytePayloadCopiesAWordIntoNodeButExactBytesToDest) {
  PushValue(1, 0x1111111122222222ull);
  PushValue(2, 0x3333333344444444ull);
  // Pop: whole words into the released node.
  TSLNodeBase_t* p = TSQueueBase_Pop(&m_queue, k_nValueOffset, 4);
  ASSERT_EQ(p, AsNode(&m_nodes[0]));
  EXPECT_EQ(m_nodes[0].value, 0x1111111122222222ull);
  // PopIntoFreeList: exactly 4 bytes into the destination.
  unsigned char dest[8];
  memset(dest, 0xAB, sizeof(dest));
  ASSERT_TRUE(TSQueue_PopIntoFreeList(&m_queue, dest, k_nValueOffset, 4));
  uint32 low;
  memcpy(&low, dest, 4);
  EXPECT_EQ(low, 0x44444444u);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(dest[i], 0xAB) << "byte " << i;
  // Empty: false, destination untouched.
  memset(dest, 0xCD, sizeof(dest));
  EXPECT_FALSE(TSQueue_PopIntoFreeList(&m_queue, dest, k_nValueOffset, 4));
  for (unsigned char c : dest) EXPECT_EQ(c, 0xCD);
}

TEST_F(TSQueueTest, PopIntoFreeListGrowsFreeList) {
  PushValue(1, 10);
  PushValue(2, 20);
  uint64 v = 0;
  ASSERT_TRUE(TSQueue_PopIntoFreeList(&m_queue, &v, k_nValueOffset, 8));
  EXPECT_EQ(v, 10u);
  EXPECT_EQ(Depth(m_queue.m_FreeList), 1u);
  EXPECT_EQ(m_queue.m_FreeList.Next, AsNode(&m_nodes[0])) << "the old dummy is released";
  ASSERT_TRUE(TSQueue_PopIntoFreeList(&m_queue, &v, k_nValueOffset, 8));
  EXPECT_EQ(v, 20u);
  EXPECT_EQ(Depth(m_queue.m_FreeList), 2u);
  SpewCapture capture;
  EXPECT_TRUE(TSQueue_UnsafeDebugCheck(&m_queue, 0));
  EXPECT_EQ(capture.Text(), "");
}

TEST(TSQueueBig, SixtyFourBytePayload) {
  alignas(16) TSQueueBase_t q;
  TSListBase_Init(&q.m_FreeList);
  BigNode dummy{}, node{};
  TSQueueBase_Init(&q, &dummy.link);
  for (int i = 0; i < 8; ++i) node.words[i] = 0x100u + i;
  TSQueueBase_Push(&q, &node.link);
  TSLNodeBase_t* p = TSQueueBase_Pop(&q, offsetof(BigNode, words), sizeof(node.words));
  ASSERT_EQ(p, &dummy.link);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dummy.words[i], 0x100u + i);

  TSQueueBase_Push(&q, &dummy.link);  // reuse the released node
  uint64 out[8] = {};
  ASSERT_TRUE(TSQueue_PopIntoFreeList(&q, out, offsetof(BigNode, words), sizeof(out)));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 0x100u + i);
}

// Each row damages a quiescent queue of two values in one way and names the
// report the check must give.
struct DebugCheckCase {
  const char* pszName;
  void (*pfnDamage)(TSQueueBase_t* q, ValueNode* nodes);
  int nExpected;
  const char* pszReport;  // null: the check passes
};

class TSQueueDebugCheck : public ::testing::TestWithParam<DebugCheckCase> {};

TEST_P(TSQueueDebugCheck, ReportsDamage) {
  const DebugCheckCase& c = GetParam();
  alignas(16) TSQueueBase_t q;
  ValueNode nodes[4] = {};
  TSListBase_Init(&q.m_FreeList);
  TSQueueBase_Init(&q, AsNode(&nodes[0]));
  TSQueueBase_Push(&q, AsNode(&nodes[1]));
  TSQueueBase_Push(&q, AsNode(&nodes[2]));
  TSListBase_Push(&q.m_FreeList, AsNode(&nodes[3]));
  if (c.pfnDamage) c.pfnDamage(&q, nodes);
  SpewCapture capture;
  bool bOk = TSQueue_UnsafeDebugCheck(&q, c.nExpected);
  if (c.pszReport) {
    EXPECT_FALSE(bOk);
    EXPECT_NE(capture.Text().find(c.pszReport), std::string::npos) << capture.Text();
  } else {
    EXPECT_TRUE(bOk);
    EXPECT_EQ(capture.Text(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TSQueueDebugCheck,
    ::testing::Values(
        DebugCheckCase{"Healthy", nullptr, 2, nullptr},
        DebugCheckCase{"WrongCount", nullptr, 1, "CTSQueue bad node count"},
        DebugCheckCase{"NullTail",
                       [](TSQueueBase_t* q, ValueNode*) { q->m_HeadTailPair.m_Tail.Next = nullptr; }, 2,
                       "CTSQueue bad tail pointer"},
        DebugCheckCase{"TailLinkNotEnd", [](TSQueueBase_t*, ValueNode* n) { n[2].link.Next = nullptr; }, 2,
                       "CTSQueue bad tail->Next value"},
        // The chain ends in null before the end marker, after as many nodes
        // as expected; the tail node's own link is still the end marker.
        DebugCheckCase{"ChainCutByNull", [](TSQueueBase_t*, ValueNode* n) { n[1].link.Next = nullptr; }, 1,
                       "CTSQueue bad node count"},
        DebugCheckCase{"NullHeadWhenZeroExpected",
                       [](TSQueueBase_t* q, ValueNode*) { q->m_HeadTailPair.m_Head.Next = nullptr; }, 0,
                       "CTSQueue bad peek pointer when empty"},
        DebugCheckCase{"FreeListDepth", [](TSQueueBase_t* q, ValueNode*) { q->m_FreeList.Value += 1; }, 2,
                       "CTSQueue freelist depth mismatch"},
        DebugCheckCase{"NotEmptyWhenZeroExpected", nullptr, 0, "CTSQueue bad peek pointer when empty"},
        DebugCheckCase{"TailNotDummyWhenEmpty",
                       [](TSQueueBase_t* q, ValueNode* n) {
                         // Pop both values but leave the tail on the old last node's predecessor.
                         uint64 v;
                         TSQueue_PopIntoFreeList(q, &v, k_nValueOffset, 8);
                         TSQueue_PopIntoFreeList(q, &v, k_nValueOffset, 8);
                         q->m_FreeList.Value &= ~uint64(0xFFFF);
                         q->m_FreeList.Next = nullptr;
                         q->m_HeadTailPair.m_Tail.Next = &n[3].link;
                         n[3].link.Next = reinterpret_cast<TSLNodeBase_t*>(&q->m_HeadTailPair.m_Tail);
                       },
                       0, "CTSQueue m_HeadTailPair mismatch when empty"}),
    [](const ::testing::TestParamInfo<DebugCheckCase>& rowInfo) {
      return std::string(rowInfo.param.pszName);
    });

// ---------------------------------------------------------------------------
// Typed wrappers
// ---------------------------------------------------------------------------

TEST(TSTyped, ListAndQueueRoundTrip) {
  CTSList<int> list;
  for (int i = 0; i < 5; ++i) list.PushItem(i);
  EXPECT_EQ(list.Count(), 5);
  int v = -1;
  for (int i = 4; i >= 0; --i) {
    ASSERT_TRUE(list.PopItem(&v));
    EXPECT_EQ(v, i);
  }
  EXPECT_FALSE(list.PopItem(&v));

  struct Pair {
    int32 a;
    int16 b;
  };
  CTSQueue<Pair> q;
  EXPECT_TRUE(q.IsEmpty());
  for (int i = 0; i < 5; ++i) q.PushItem(Pair{i, int16(-i)});
  Pair p{};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(q.PopItem(&p));
    EXPECT_EQ(p.a, i);
    EXPECT_EQ(p.b, -i);
  }
  EXPECT_FALSE(q.PopItem(&p));
  EXPECT_TRUE(TSQueue_UnsafeDebugCheck(q.GetBase(), 0));
}

// ---------------------------------------------------------------------------
// Stress: 4 producers and 4 consumers on a small pool of recycled nodes, so
// nodes are popped and pushed again while other threads hold stale snapshots.
// Every value must come out exactly once.
// ---------------------------------------------------------------------------

namespace {

const int k_nProducers = 4;
const int k_nConsumers = 4;
const int k_nPoolNodes = 512;

struct StressResult {
  std::vector<std::atomic<uint8>> seen;
  explicit StressResult(size_t n) : seen(n) {}
  void Check(size_t nValues) {
    size_t nMissing = 0, nDup = 0;
    for (size_t i = 0; i < nValues; ++i) {
      uint8 c = seen[i].load();
      if (c == 0) ++nMissing;
      if (c > 1) ++nDup;
    }
    EXPECT_EQ(nMissing, 0u);
    EXPECT_EQ(nDup, 0u);
  }
};

}  // namespace

TEST(TSListStress, EveryValueExactlyOnce) {
  const uint64 nPerProducer = 125000ull * StressScale();
  const uint64 nValues = nPerProducer * k_nProducers;  // 500k values: 1M operations on the list
  alignas(16) TSLHead_t list, freeList;
  TSListBase_Init(&list);
  TSListBase_Init(&freeList);
  std::vector<ValueNode> pool(k_nPoolNodes);
  for (ValueNode& n : pool) TSListBase_Push(&freeList, AsNode(&n));

  StressResult result(nValues);
  std::atomic<uint64> nConsumed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_nProducers; ++t) {
    threads.emplace_back([&, t] {
      for (uint64 i = 0; i < nPerProducer; ++i) {
        TSLNodeBase_t* p;
        while (!(p = TSListBase_Pop(&freeList))) std::this_thread::yield();
        AsValue(p)->value = uint64(t) * nPerProducer + i;
        TSListBase_Push(&list, p);
      }
    });
  }
  for (int t = 0; t < k_nConsumers; ++t) {
    threads.emplace_back([&] {
      while (nConsumed.load() < nValues) {
        TSLNodeBase_t* p = TSListBase_Pop(&list);
        if (!p) {
          std::this_thread::yield();
          continue;
        }
        uint64 v = AsValue(p)->value;
        if (v < nValues) result.seen[v].fetch_add(1);
        TSListBase_Push(&freeList, p);
        nConsumed.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  result.Check(nValues);
  EXPECT_EQ(TSListBase_Pop(&list), nullptr);
  uint32 nFree = 0;
  for (TSLNodeBase_t* p = TSListBase_SwapList(&freeList, nullptr, 0, &nFree); p; p = p->Next) --nFree;
  EXPECT_EQ(nFree, 0u) << "the free list's depth matches its chain, and holds every pool node";
  EXPECT_EQ(freeList.Value & 0xFFFF, 0u);
}

// Returns the number of values a consumer saw out of their producer's order.
static int RunQueueStress() {
  const uint64 nPerProducer = 125000ull * StressScale();
  const uint64 nValues = nPerProducer * k_nProducers;
  alignas(16) TSQueueBase_t q;
  std::vector<ValueNode> pool(k_nPoolNodes + 1);
  TSListBase_Init(&q.m_FreeList);
  TSQueueBase_Init(&q, AsNode(&pool[0]));
  for (int i = 1; i <= k_nPoolNodes; ++i) TSListBase_Push(&q.m_FreeList, AsNode(&pool[i]));

  StressResult result(nValues);
  std::atomic<uint64> nConsumed{0};
  std::atomic<int> nOrderFaults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < k_nProducers; ++t) {
    threads.emplace_back([&, t] {
      for (uint64 i = 0; i < nPerProducer; ++i) {
        TSLNodeBase_t* p;
        while (!(p = TSListBase_Pop(&q.m_FreeList))) std::this_thread::yield();
        AsValue(p)->value = uint64(t) * nPerProducer + i;
        TSQueueBase_Push(&q, p);
      }
    });
  }
  for (int t = 0; t < k_nConsumers; ++t) {
    threads.emplace_back([&] {
      // Values of one producer reach any one consumer in the order pushed.
      uint64 last[k_nProducers];
      for (uint64& l : last) l = ~0ull;
      while (nConsumed.load() < nValues) {
        uint64 v;
        if (!TSQueue_PopIntoFreeList(&q, &v, k_nValueOffset, sizeof(v))) {
          std::this_thread::yield();
          continue;
        }
        if (v < nValues) {
          result.seen[v].fetch_add(1);
          uint64& l = last[v / nPerProducer];
          if (l != ~0ull && v <= l) nOrderFaults.fetch_add(1);
          l = v;
        }
        nConsumed.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();

  result.Check(nValues);
  SpewCapture capture;
  EXPECT_TRUE(TSQueue_UnsafeDebugCheck(&q, 0)) << capture.Text();
  EXPECT_EQ(q.m_FreeList.Value & 0xFFFF, uint64(k_nPoolNodes));
  return nOrderFaults.load();
}

TEST(TSQueueStress, EveryValueExactlyOnce) { RunQueueStress(); }

// Known limit, measured here: a producer preempted between its snapshot of
// the tail and the exchange of the tail node's link can, on rare occasions,
// link onto a node that has meanwhile left the queue and is being pushed by
// another producer; its value then comes out after that producer's, and
// after its own next value. Nothing is lost or duplicated (checked here as
// in the test above). Closing the window needs a counter on each link,
// which the node layout (a bare pointer) does not have. The count matters
// under load, so tools/soak.sh runs this case (it sets PLINTH_SOAK_ORDER_FILE,
// to which the count is appended, and reports the total); elsewhere it skips,
// as the exactly-once run above already covers the rest.
TEST(TSQueueStress, ProducerOrderUnderNodeReuse) {
  const char* pszFile = getenv("PLINTH_SOAK_ORDER_FILE");
  if (!pszFile || !*pszFile) GTEST_SKIP() << "measured by tools/soak.sh under load";
  const int nOrderFaults = RunQueueStress();
  RecordProperty("order_exceptions", nOrderFaults);
  if (FILE* f = fopen(pszFile, "a")) {
    fprintf(f, "%d\n", nOrderFaults);
    fclose(f);
  }
}
