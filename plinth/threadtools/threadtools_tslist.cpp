// threadtools_tslist.cpp - the exported entry points of the lock-free list and
// queue. Push and pop of the list and push of the queue are the inline
// routines of the header; the queue's dequeue, with its payload copy, and the
// debug check live here.
#include "plinth/threadtools.h"

#include <string.h>

#include "plinth/platform.h"
#include "base/base_assert.h"

namespace {

using QuarlThreadTools::detail::TSLCas16;
using QuarlThreadTools::detail::TSLLoadPtr;
using QuarlThreadTools::detail::TSLLoadWord;
using QuarlThreadTools::detail::TSLWord32;
using QuarlThreadTools::detail::TSQEndMarker;

// Payloads up to this size go through a fixed stack buffer.
const uint32 k_nFixedPayloadWords = 6;

// Copies nWords 8-byte words of the payload out of pNode. The node may be
// recycled by another thread while we read it (we are working from a
// snapshot); the copy is used only if the head exchange that follows
// succeeds, so a torn read is harmless. The race detector is told to look
// away for that reason.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize_thread))
#endif
__attribute__((noinline)) void
CopyPayloadWords(uint64* pDest, const TSLNodeBase_t* pNode, uint32 nPayloadOffset, uint32 nWords) {
  const volatile uint64* pSrc =
      reinterpret_cast<const volatile uint64*>(reinterpret_cast<const char*>(pNode) + nPayloadOffset);
  for (uint32 i = 0; i < nWords; ++i) pDest[i] = pSrc[i];
}

// Dequeue core: the old dummy, with the payload of the node after it (the
// new dummy) in pBuffer; null when the queue is empty.
__attribute__((always_inline)) inline TSLNodeBase_t* Dequeue(TSQueueBase_t* pQueue, uint64* pBuffer,
                                                             uint32 nPayloadOffset, uint32 nWords) {
  TSLNodeBase_t* const pEnd = TSQEndMarker(pQueue);
  TSLHead_t* const pHead = &pQueue->m_HeadTailPair.m_Head;
  TSLHead_t* const pTail = &pQueue->m_HeadTailPair.m_Tail;
  for (;;) {
    uint64 headWord = TSLLoadWord(&pHead->Value);
    uint64 tailWord = TSLLoadWord(&pTail->Value);
    TSLNodeBase_t* pDummy = TSLLoadPtr(&pHead->Next);
    TSLNodeBase_t* pLink = TSLLoadPtr(&pDummy->Next);
    if (TSLLoadWord(&pHead->Value) != headWord) continue;  // the head moved meanwhile
    if (pLink == pEnd) return nullptr;
    if (TSLLoadPtr(&pTail->Next) == pDummy) {
      // The tail lags behind the node just linked: move it on and retry.
      TSLHead_t tailSnap = {pDummy, tailWord};
      TSLCas16(pTail, tailSnap, pLink, TSLWord32(tailWord, 1));
      continue;
    }
    CopyPayloadWords(pBuffer, pLink, nPayloadOffset, nWords);
    TSLHead_t headSnap = {pDummy, headWord};
    if (TSLCas16(pHead, headSnap, pLink, TSLWord32(headWord, 1))) return pDummy;
  }
}

// One failed consistency check: printed, and a stop in an attached debugger.
void ReportQueueCheck(const char* pszMessage) {
  Msg("%s", pszMessage);
  if (Plat_IsInDebugSession()) PlinthBreakpointTrap();
}

}  // namespace

void TSListBase_Init(TSLHead_t* pHead) {
  if (reinterpret_cast<uintp>(pHead) & 15) {
    Error("CTSListBase: Misaligned list\n");
    PlinthBreakpointTrap();
  }
  pHead->Next = nullptr;
  pHead->Value = 0;
}

void TSListBase_Push(TSLHead_t* pHead, TSLNodeBase_t* pNode) {
  QuarlThreadTools::detail::TSLPush(pHead, pNode);
}

TSLNodeBase_t* TSListBase_Pop(TSLHead_t* pHead) { return QuarlThreadTools::detail::TSLPop(pHead); }

TSLNodeBase_t* TSListBase_SwapList(TSLHead_t* pHead, TSLNodeBase_t* pNewFirst, int nNewDepth,
                                   uint32* pOldDepth) {
  TSLHead_t snap = {TSLLoadPtr(&pHead->Next), TSLLoadWord(&pHead->Value)};
  for (;;) {
    // Replace the depth, computed in 32 bits. Detaching everything (null)
    // keeps the sequence (bits 16-31). Installing a chain advances it, like a
    // push: the chain may start with a node that was just popped, at the
    // depth it had, and a pop still holding its snapshot from before would
    // otherwise succeed and put that node's stale link in the head.
    uint32 seqWord = static_cast<uint32>(snap.Value) & 0xFFFF0000u;
    if (pNewFirst) seqWord += 0x10000u;
    uint32 newWord = seqWord + static_cast<uint32>(nNewDepth);
    if (TSLCas16(pHead, snap, pNewFirst, newWord)) break;
  }
  if (pOldDepth) *pOldDepth = static_cast<uint32>(snap.Value & 0xFFFF);
  return snap.Next;
}

TSLNodeBase_t* TSListBase_UnsafePeek(TSLHead_t* pHead) { return pHead->Next; }

void TSQueueBase_Init(TSQueueBase_t* pQueue, TSLNodeBase_t* pDummy) {
  TSLHead_t* pHead = &pQueue->m_HeadTailPair.m_Head;
  TSListBase_Init(pHead);
  QuarlThreadTools::detail::TSLPush(pHead, pDummy);
  pQueue->m_HeadTailPair.m_Tail = *pHead;
  QuarlThreadTools::detail::TSLStoreLink(pDummy, TSQEndMarker(pQueue));
}

void TSQueueBase_Push(TSQueueBase_t* pQueue, TSLNodeBase_t* pNode) {
  QuarlThreadTools::detail::TSQPush(pQueue, pNode);
}

TSLNodeBase_t* TSQueueBase_Pop(TSQueueBase_t* pQueue, uint32 nPayloadOffset, uint32 nPayloadSize) {
  const uint32 nWords = (nPayloadSize + 7) / 8;
  uint64 aFixed[k_nFixedPayloadWords];
  uint64* pBuffer =
      nWords <= k_nFixedPayloadWords ? aFixed : static_cast<uint64*>(__builtin_alloca(nWords * 8));
  TSLNodeBase_t* pNode = Dequeue(pQueue, pBuffer, nPayloadOffset, nWords);
  if (pNode) memcpy(reinterpret_cast<char*>(pNode) + nPayloadOffset, pBuffer, nWords * 8);
  return pNode;
}

bool TSQueue_PopIntoFreeList(TSQueueBase_t* pQueue, void* pDest, uint32 nPayloadOffset, uint32 nPayloadSize) {
  // The value is always staged on the stack: copying straight into pDest
  // would leave a lost race's bytes there when a retry then finds the queue
  // empty.
  const uint32 nWords = (nPayloadSize + 7) / 8;
  uint64 aFixed[k_nFixedPayloadWords];
  uint64* pBuffer =
      nWords <= k_nFixedPayloadWords ? aFixed : static_cast<uint64*>(__builtin_alloca(nWords * 8));
  TSLNodeBase_t* pNode = Dequeue(pQueue, pBuffer, nPayloadOffset, nWords);
  if (!pNode) return false;
  memcpy(pDest, pBuffer, nPayloadSize);
  QuarlThreadTools::detail::TSLPush(&pQueue->m_FreeList, pNode);
  return true;
}

TSLNodeBase_t* TSQueueBase_UnsafePeek(TSQueueBase_t* pQueue) {
  return pQueue->m_HeadTailPair.m_Head.Next->Next;
}

TSLNodeBase_t* TSQueueBase_UnsafeDummy(TSQueueBase_t* pQueue) { return pQueue->m_HeadTailPair.m_Head.Next; }

bool TSQueue_UnsafeDebugCheck(TSQueueBase_t* pQueue, int nExpected) {
  TSLNodeBase_t* const pEnd = TSQEndMarker(pQueue);
  TSLNodeBase_t* const pTailNode = pQueue->m_HeadTailPair.m_Tail.Next;
  TSLNodeBase_t* const pDummy = pQueue->m_HeadTailPair.m_Head.Next;
  bool bOk = true;

  if (!pTailNode || pTailNode == pEnd) {
    ReportQueueCheck("CTSQueue bad tail pointer");
    bOk = false;
  } else if (pTailNode->Next != pEnd) {
    ReportQueueCheck("CTSQueue bad tail->Next value");
    bOk = false;
  }

  if (nExpected == 0) {
    // A damaged head may hold no dummy at all; that is reported, not followed.
    if (!pDummy || pDummy->Next != pEnd) {
      ReportQueueCheck("CTSQueue bad peek pointer when empty");
      bOk = false;
    }
    if (pDummy != pTailNode) {
      ReportQueueCheck("CTSQueue m_HeadTailPair mismatch when empty");
      bOk = false;
    }
  }

  // The dummy plus nExpected value nodes. The walk stops one past the
  // expected count so a corrupt (cyclic) chain cannot trap it.
  // A chain cut short by a null link never reaches the end marker and fails
  // whatever it counted.
  int64 nNodes = 0;
  TSLNodeBase_t* pWalk = pDummy;
  for (; pWalk && pWalk != pEnd && nNodes <= int64(nExpected) + 1; pWalk = pWalk->Next) ++nNodes;
  if (pWalk != pEnd || nNodes != int64(nExpected) + 1) {
    ReportQueueCheck("CTSQueue bad node count");
    bOk = false;
  }

  const int64 nFreeDepth = int64(pQueue->m_FreeList.Value & 0xFFFF);
  int64 nFree = 0;
  for (TSLNodeBase_t* p = pQueue->m_FreeList.Next; p && nFree <= nFreeDepth; p = p->Next) ++nFree;
  if (nFree != nFreeDepth) {
    ReportQueueCheck("CTSQueue freelist depth mismatch");
    bOk = false;
  }
  return bOk;
}
