// threadtools_tslist.h - lock-free list (LIFO) and queue (FIFO) of caller-owned
// nodes, for any number of producer and consumer threads. Included by
// threadtools.h; hosts include that header, not this one.
//
// Offers:
//   - TSListBase_* on a TSLHead_t: push, pop and swap of a whole chain;
//   - TSQueueBase_* / TSQueue_* on a TSQueueBase_t: a queue with a dummy node
//     and its own free list of released nodes;
//   - CTSListBase, CTSList<T> and CTSQueue<T>: typed wrappers that own their
//     nodes and recycle them through free lists.
//
// The usual way in:
//     CTSQueue<Job> q;                 // nodes come from and go back to q's free list
//     q.PushItem(job);                 // any thread
//     Job j; if (q.PopItem(&j)) ...    // any thread
//
// How it works. Every update of a list head, a queue head or a queue tail is
// one 16-byte compare-and-exchange (the cmpxchg16b instruction, inline here,
// never a library call that could take a lock) of a pointer together with a
// counter word. A list head's counter word holds the depth in bits 0-15 and
// a sequence in bits 16-31 (bits 32-63 stay 0): a push adds 0x10001, a pop
// subtracts 1, so a pop working from a stale snapshot of a node that was
// popped and pushed again in between fails its exchange (the ABA guard).
// A queue's head and tail words are 32-bit counters that every successful
// move raises by 1. The address of the queue's tail part is the end marker
// that the last node's link holds in place of null.
//
// Rules for nodes: 16-byte aligned, the link is the first 8 bytes, and once a
// node has been in a container its memory must stay readable for as long as
// any thread may still be inside a call on that container (a thread with a
// stale snapshot may read its link). Recycle nodes through free lists; do not
// free them while the container is in use. No function here allocates.
//
// The Unsafe* functions read without synchronisation: for a quiescent
// container or for debugging.
//
// Ordering. Values of one producer come out in the order pushed, with one
// known exception under node reuse: a producer that is preempted between
// its (validated) snapshot of the tail and the exchange of that node's link
// may find, when it resumes, that the node has left the queue and is being
// pushed again by another producer, with its link already set to the end
// marker; the value is then linked behind that node and comes out after it
// and after this producer's next value. Nothing is lost or duplicated. A
// counter on every link would close the window; the link is a bare pointer.
#ifndef PLINTH_THREADTOOLS_TSLIST_H
#define PLINTH_THREADTOOLS_TSLIST_H

#include <new>
#include <stdlib.h>
#include <string.h>

#include "plinth/plinthbase.h"

// A node's link; caller structures embed it as their first member.
struct alignas(16) TSLNodeBase_t {
  TSLNodeBase_t* Next;
};

// A list head: first node (null when empty) and the counter word, updated
// together. Also the head, the tail and the free list of a queue.
struct alignas(16) TSLHead_t {
  TSLNodeBase_t* Next;
  uint64 Value;  // list: bits 0-15 depth, 16-31 sequence; queue ends: 32-bit move count
};
// NOLINTNEXTLINE(misc-redundant-expression): size and alignment are two checks that both read 16
static_assert(sizeof(TSLHead_t) == 16 && alignof(TSLHead_t) == 16, "one cmpxchg16b unit");

struct alignas(16) TSQueueHeadTail_t {
  TSLHead_t m_Head;  // the current dummy node
  TSLHead_t m_Tail;  // the last node (may lag one behind); its address is the end marker
};

struct alignas(16) TSQueueBase_t {
  TSQueueHeadTail_t m_HeadTailPair;
  TSLHead_t m_FreeList;  // a list of released nodes; initialised by the caller
};
static_assert(sizeof(TSQueueBase_t) == 48, "three cmpxchg16b units");

PLINTH_EXTERN_C_BEGIN

// Empties the list head (both halves 0). A head that is not 16-byte aligned
// is reported with Error("CTSListBase: Misaligned list\n") (which ends the
// process under the default output function) and, if the process goes on,
// a breakpoint trap; it is then initialised anyway. Not thread-safe.
PLINTH_EXPORT void TSListBase_Init(TSLHead_t* pHead);
// Pushes pNode; thread-safe, lock-free.
PLINTH_EXPORT void TSListBase_Push(TSLHead_t* pHead, TSLNodeBase_t* pNode);
// Pops the first node, or null when the list is empty; thread-safe, lock-free.
PLINTH_EXPORT TSLNodeBase_t* TSListBase_Pop(TSLHead_t* pHead);
// Replaces the whole list with the chain starting at pNewFirst (null: empty)
// whose depth the caller gives, and returns the old chain; the old depth goes
// to *pOldDepth when it is not null. Emptying the list (pNewFirst null)
// leaves the sequence as it is; installing a chain advances it by one, as a
// push does, so that a pop holding a snapshot from before cannot succeed
// against a chain that starts with the same node at the same depth.
// Thread-safe against concurrent pushes and pops.
PLINTH_EXPORT TSLNodeBase_t* TSListBase_SwapList(TSLHead_t* pHead, TSLNodeBase_t* pNewFirst, int nNewDepth,
                                                 uint32* pOldDepth);
// The first node, read without synchronisation.
PLINTH_EXPORT TSLNodeBase_t* TSListBase_UnsafePeek(TSLHead_t* pHead);

// Makes an empty queue around pDummy (the head part gets the alignment check
// of TSListBase_Init). Leaves m_FreeList alone. Not thread-safe.
PLINTH_EXPORT void TSQueueBase_Init(TSQueueBase_t* pQueue, TSLNodeBase_t* pDummy);
// Appends pNode, whose value is already written; thread-safe, lock-free.
PLINTH_EXPORT void TSQueueBase_Push(TSQueueBase_t* pQueue, TSLNodeBase_t* pNode);
// Removes the oldest value and returns the released node (the old dummy) with
// that value copied into it at nPayloadOffset (whole 8-byte words, so up to
// 7 bytes past nPayloadSize are written too); null when the queue is empty.
// Thread-safe, lock-free; no heap use.
PLINTH_EXPORT TSLNodeBase_t* TSQueueBase_Pop(TSQueueBase_t* pQueue, uint32 nPayloadOffset,
                                             uint32 nPayloadSize);
// Removes the oldest value, copies exactly nPayloadSize bytes of it to pDest
// and pushes the released node onto m_FreeList: true. False on an empty
// queue, pDest untouched (a value is copied to pDest only after it has been
// won, never speculatively). Thread-safe, lock-free; no heap use.
PLINTH_EXPORT bool TSQueue_PopIntoFreeList(TSQueueBase_t* pQueue, void* pDest, uint32 nPayloadOffset,
                                           uint32 nPayloadSize);
// The dummy's link: the first value node, or the end marker when empty.
PLINTH_EXPORT TSLNodeBase_t* TSQueueBase_UnsafePeek(TSQueueBase_t* pQueue);
// The current dummy node.
PLINTH_EXPORT TSLNodeBase_t* TSQueueBase_UnsafeDummy(TSQueueBase_t* pQueue);
// Checks a quiescent queue holding nExpected values: tail pointer, tail link,
// the empty shape when nExpected is 0, the node count and the free list's
// depth. Each failure is printed with Msg (no newline) and stops in an
// attached debugger; true when all checks pass. Changes nothing. The depth
// is 16 bits wide, so a free list of more than 65535 nodes fails the check.
PLINTH_EXPORT bool TSQueue_UnsafeDebugCheck(TSQueueBase_t* pQueue, int nExpected);

PLINTH_EXTERN_C_END

namespace QuarlThreadTools {
namespace detail {
// Inline pieces of the containers; not for callers. Forced inline so that
// every entry point carries the instruction itself, in any build type.
#define PLINTH_TSL_INLINE inline __attribute__((always_inline))

// 16-byte compare-and-exchange of (pointer, word). On failure the expected
// pair is refreshed with what the memory held.
PLINTH_TSL_INLINE bool TSLCas16(TSLHead_t* p, TSLHead_t& expected, TSLNodeBase_t* pNew, uint64 newValue) {
#if defined(__SANITIZE_THREAD__)
  // The race detector cannot see an inline instruction, so here the
  // compiler's 16-byte atomic is used: it is instrumented.
  __extension__ typedef unsigned __int128 TSLPair_t;
  TSLPair_t exp, des;
  memcpy(&exp, &expected, 16);
  TSLHead_t d = {pNew, newValue};
  memcpy(&des, &d, 16);
  bool ok = __atomic_compare_exchange_n(reinterpret_cast<TSLPair_t*>(p), &exp, des, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST);
  memcpy(&expected, &exp, 16);
  return ok;
#else
  bool ok;
  __asm__ __volatile__("lock cmpxchg16b %1"
                       : "=@ccz"(ok), "+m"(*p), "+a"(expected.Next), "+d"(expected.Value)
                       : "b"(pNew), "c"(newValue)
                       : "memory");
  return ok;
#endif
}

PLINTH_TSL_INLINE TSLNodeBase_t* TSLLoadPtr(TSLNodeBase_t* const* pp) {
  return __atomic_load_n(pp, __ATOMIC_ACQUIRE);
}
PLINTH_TSL_INLINE uint64 TSLLoadWord(const uint64* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
PLINTH_TSL_INLINE void TSLStoreLink(TSLNodeBase_t* pNode, TSLNodeBase_t* pNext) {
  __atomic_store_n(&pNode->Next, pNext, __ATOMIC_RELEASE);
}

// Low 32 bits of the counter word moved by delta; the upper half written as 0.
PLINTH_TSL_INLINE uint64 TSLWord32(uint64 word, uint32 delta) {
  return static_cast<uint32>(static_cast<uint32>(word) + delta);
}

PLINTH_TSL_INLINE void TSLPush(TSLHead_t* pHead, TSLNodeBase_t* pNode) {
  pNode = reinterpret_cast<TSLNodeBase_t*>(reinterpret_cast<uintp>(pNode) & ~uintp(15));
  TSLHead_t snap = {TSLLoadPtr(&pHead->Next), TSLLoadWord(&pHead->Value)};
  for (;;) {
    TSLStoreLink(pNode, snap.Next);
    if (TSLCas16(pHead, snap, pNode, TSLWord32(snap.Value, 0x10001u))) return;
  }
}

PLINTH_TSL_INLINE TSLNodeBase_t* TSLPop(TSLHead_t* pHead) {
  TSLHead_t snap = {TSLLoadPtr(&pHead->Next), TSLLoadWord(&pHead->Value)};
  for (;;) {
    if (!snap.Next) return nullptr;
    TSLNodeBase_t* pFirst = snap.Next;
    // The node may already belong to another thread; the exchange then fails.
    TSLNodeBase_t* pLink = TSLLoadPtr(&pFirst->Next);
    if (TSLCas16(pHead, snap, pLink, TSLWord32(snap.Value, 0xFFFFFFFFu))) return pFirst;
  }
}

PLINTH_TSL_INLINE TSLNodeBase_t* TSQEndMarker(TSQueueBase_t* pQueue) {
  return reinterpret_cast<TSLNodeBase_t*>(&pQueue->m_HeadTailPair.m_Tail);
}

PLINTH_TSL_INLINE void TSQPush(TSQueueBase_t* pQueue, TSLNodeBase_t* pNode) {
  TSLNodeBase_t* const pEnd = TSQEndMarker(pQueue);
  TSLHead_t* const pTail = &pQueue->m_HeadTailPair.m_Tail;
  TSLStoreLink(pNode, pEnd);
  for (;;) {
    // A consistent snapshot: the word, the pointer, and the word again. A
    // pointer read on its own may name a node that has since left the queue
    // and been taken by another producer, whose link it has already set to
    // the end marker; linking onto it would put this node behind one that
    // is not in the queue yet, out of order with this producer's next push.
    TSLHead_t snap;
    snap.Value = TSLLoadWord(&pTail->Value);
    snap.Next = TSLLoadPtr(&pTail->Next);
    if (TSLLoadWord(&pTail->Value) != snap.Value) continue;
    TSLNodeBase_t* pExpected = pEnd;
    if (__atomic_compare_exchange_n(&snap.Next->Next, &pExpected, pNode, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      TSLCas16(pTail, snap, pNode, TSLWord32(snap.Value, 1));
      return;
    }
    // The tail lags behind a node another thread has linked: move it on.
    TSLCas16(pTail, snap, pExpected, TSLWord32(snap.Value, 1));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// CTSListBase: an untyped lock-free list of caller nodes.
// ---------------------------------------------------------------------------
class CTSListBase {
 public:
  CTSListBase() { TSListBase_Init(&m_Head); }
  CTSListBase(const CTSListBase&) = delete;
  CTSListBase& operator=(const CTSListBase&) = delete;

  void Push(TSLNodeBase_t* pNode) { detail::TSLPush(&m_Head, pNode); }
  TSLNodeBase_t* Pop() { return detail::TSLPop(&m_Head); }
  // Takes the whole chain at once, leaving the list empty.
  TSLNodeBase_t* Detach() { return TSListBase_SwapList(&m_Head, nullptr, 0, nullptr); }
  // Depth from the counter word; exact only while no thread changes the list.
  int Count() const { return static_cast<int>(__atomic_load_n(&m_Head.Value, __ATOMIC_RELAXED) & 0xFFFF); }
  TSLHead_t* GetHead() { return &m_Head; }

 private:
  TSLHead_t m_Head;
};

// ---------------------------------------------------------------------------
// CTSList<T>: a typed list. Nodes are allocated on first need, recycled
// through an internal free list and released when the list is destroyed
// (which must not race with any other call).
// ---------------------------------------------------------------------------
template <class T>
class CTSList {
 public:
  struct alignas(16) Node_t : TSLNodeBase_t {
    T elem;
  };

  CTSList() {}
  ~CTSList() {
    Purge(m_List);
    Purge(m_FreeNodes);
  }

  void PushItem(const T& value) {
    Node_t* pNode = NewNode();
    pNode->elem = value;
    m_List.Push(pNode);
  }
  bool PopItem(T* pOut) {
    Node_t* pNode = static_cast<Node_t*>(m_List.Pop());
    if (!pNode) return false;
    *pOut = pNode->elem;
    m_FreeNodes.Push(pNode);
    return true;
  }
  int Count() const { return m_List.Count(); }

 private:
  Node_t* NewNode() {
    if (TSLNodeBase_t* p = m_FreeNodes.Pop()) return static_cast<Node_t*>(p);
    void* pMem = nullptr;
    if (posix_memalign(&pMem, 16, sizeof(Node_t)) != 0) abort();
    return new (pMem) Node_t();
  }
  static void Purge(CTSListBase& list) {
    for (TSLNodeBase_t* p = list.Detach(); p;) {
      Node_t* pNode = static_cast<Node_t*>(p);
      p = p->Next;
      pNode->~Node_t();
      free(pNode);
    }
  }

  CTSListBase m_List;
  CTSListBase m_FreeNodes;
};

// ---------------------------------------------------------------------------
// CTSQueue<T>: a typed FIFO. T is copied as raw bytes by the pops, so it must
// be trivially copyable. Push takes its node from the queue's free list, or
// allocates one; pops put released nodes back there. Nodes are released when
// the queue is destroyed (which must not race with any other call).
// Order: each producer's values come out in the order it pushed them, with
// the one exception that node reuse allows (see "Ordering" at the top of
// this header): because this queue recycles its nodes, a producer preempted
// in the middle of a push may, rarely, see its value come out after another
// producer's value and after its own next one. Nothing is lost or
// duplicated. Callers that need a strict per-producer order number their
// values or use one queue per producer.
// ---------------------------------------------------------------------------
template <class T>
class CTSQueue {
 public:
  // The link first (the layout of TSLNodeBase_t), the value after it.
  struct alignas(16) Node_t {
    TSLNodeBase_t* Next;
    T elem;
  };
  static_assert(__is_trivially_copyable(T), "CTSQueue copies values as raw bytes");
  static_assert(__is_standard_layout(Node_t), "the link must be the first member");

  CTSQueue() {
    TSListBase_Init(&m_Queue.m_FreeList);
    TSQueueBase_Init(&m_Queue, reinterpret_cast<TSLNodeBase_t*>(NewNode()));
  }
  ~CTSQueue() {
    TSLNodeBase_t* const pEnd = detail::TSQEndMarker(&m_Queue);
    for (TSLNodeBase_t* p = m_Queue.m_HeadTailPair.m_Head.Next; p && p != pEnd;) {
      TSLNodeBase_t* pNext = p->Next;
      free(p);
      p = pNext;
    }
    for (TSLNodeBase_t* p = TSListBase_SwapList(&m_Queue.m_FreeList, nullptr, 0, nullptr); p;) {
      TSLNodeBase_t* pNext = p->Next;
      free(p);
      p = pNext;
    }
  }
  CTSQueue(const CTSQueue&) = delete;
  CTSQueue& operator=(const CTSQueue&) = delete;

  void PushItem(const T& value) {
    Node_t* pNode = NewNode();
    memcpy(&pNode->elem, &value, sizeof(T));
    detail::TSQPush(&m_Queue, reinterpret_cast<TSLNodeBase_t*>(pNode));
  }
  bool PopItem(T* pOut) { return TSQueue_PopIntoFreeList(&m_Queue, pOut, k_nOffset, sizeof(T)); }
  bool IsEmpty() { return TSQueueBase_UnsafePeek(&m_Queue) == detail::TSQEndMarker(&m_Queue); }
  TSQueueBase_t* GetBase() { return &m_Queue; }

 private:
  static constexpr uint32 k_nOffset = offsetof(Node_t, elem);

  Node_t* NewNode() {
    if (TSLNodeBase_t* p = detail::TSLPop(&m_Queue.m_FreeList)) return reinterpret_cast<Node_t*>(p);
    void* pMem = nullptr;
    if (posix_memalign(&pMem, 16, sizeof(Node_t)) != 0) abort();
    memset(pMem, 0, sizeof(Node_t));
    return static_cast<Node_t*>(pMem);
  }

  TSQueueBase_t m_Queue;
};

}  // namespace QuarlThreadTools

#endif  // PLINTH_THREADTOOLS_TSLIST_H
