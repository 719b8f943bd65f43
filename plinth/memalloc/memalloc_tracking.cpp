// memstd_tracking.cpp - call-stack tracking of allocations.
//
// While armed, allocations whose size lies in the band [min, max] are served
// from one private 1 MiB arena of equal slots. A slot is laid out as
//
//   slot + 0             the caller's block (up to band maximum bytes)
//   slot + header offset the 200-byte header:
//       +0   uint32  sentinel: kLiveSentinel while live, 0 once released
//       +4   uint32  requested size
//       +8   uint64  reserved (zeroed on release)
//       +16  uint8*  free-list link (only touched under the busy flag)
//       +24  CCallStackStorage (176 bytes) of the allocating thread
//
// The header offset is only a multiple of 4, so the 8-byte fields may be
// misaligned: they are read and written with memcpy, and the sentinel and
// size (4-aligned) with 32-bit atomics because releases run without the
// busy flag while a report walk may read them.
//
// The busy flag is a try-lock (0 free, 1 held) over the tracking state. It
// is never waited for: a tracked allocation that finds it held falls back to
// the heap, ConfigureStackTracking prints "Busy, please retry.". Releases of
// tracked blocks do not take it; they touch only their own header and the
// atomic live count.
#include "plinth/memalloc.h"

#include <stdlib.h>
#include <string.h>

#include "memalloc/memalloc_private.h"
#include "plinth/dbg.h"
#include "plinth/threadtools.h"
#include "base/base_assert.h"
#include "base/base_atomic.h"

using namespace plinth_memstd;

namespace {

const uint32 kLiveSentinel = 0xaa110ced;
const size_t kArenaSize = 1024 * 1024;
const size_t kMinSlotSize = 256;
const size_t kHeaderSize = 200;
// A band whose slots cannot fit the arena gets this slot size: nothing is
// ever tracked and no block can lie in the arena.
const size_t kUnusableSlotSize = 2 * kArenaSize;

const size_t kOffSentinel = 0;
const size_t kOffSize = 4;
const size_t kOffReserved = 8;
const size_t kOffLink = 16;
const size_t kOffStack = 24;
static_assert(kOffStack + sizeof(CCallStackStorage) == kHeaderSize, "slot header is 200 bytes");

// Frames asked of the backtrace for a tracked block, and extra frames skipped
// beyond the capture function and its caller (the allocation path itself).
const int kTrackMaxFrames = 16;
const int kTrackSkipFrames = 1;

inline uint32* SentinelWord(uint8* pHeader) { return reinterpret_cast<uint32*>(pHeader + kOffSentinel); }
inline uint32* SizeWord(uint8* pHeader) { return reinterpret_cast<uint32*>(pHeader + kOffSize); }

inline uint8* ReadLink(const uint8* pHeader) {
  uint8* p;
  memcpy(&p, pHeader + kOffLink, sizeof(p));
  return p;
}
inline void WriteLink(uint8* pHeader, uint8* p) { memcpy(pHeader + kOffLink, &p, sizeof(p)); }

// Header offset: the band maximum raised to a multiple of 4. Slot size: the
// smallest power of two >= 256 and >= offset + 200, or kUnusableSlotSize
// when that would not fit the arena (also guards the arithmetic against a
// band maximum near SIZE_MAX).
void SlotGeometry(size_t nMaxSize, size_t* pnHeaderOffset, size_t* pnSlotSize) {
  if (nMaxSize > kArenaSize) {
    *pnHeaderOffset = kArenaSize;
    *pnSlotSize = kUnusableSlotSize;
    return;
  }
  size_t nOffset = (nMaxSize + 3) & ~static_cast<size_t>(3);
  size_t nSlot = kMinSlotSize;
  while (nSlot < nOffset + kHeaderSize) nSlot <<= 1;
  *pnHeaderOffset = nOffset;
  *pnSlotSize = nSlot;
}

}  // namespace

__attribute__((noinline)) void* CStdMemAlloc::TrackedAlloc(size_t nSize) {
  if (nSize < LoadRelaxed(m_nTrackMinSize) || nSize > LoadRelaxed(m_nTrackMaxSize)) return nullptr;
  if (ThreadInterlockedExchange(&m_nTrackBusy, 1) != 0) return nullptr;

  // The countdown was read without the flag; ConfigureStackTracking may have
  // disarmed tracking since. Counting past zero would re-arm it.
  int32 nCountdown = m_nTrackCountdown;
  if (nCountdown == 0) {
    __atomic_store_n(&m_nTrackBusy, 0, __ATOMIC_RELEASE);
    return nullptr;
  }
  StoreRelaxed(m_nTrackCountdown, nCountdown - 1);

  if (m_pTrackArena == nullptr) {
    uint8* pArena = static_cast<uint8*>(malloc(kArenaSize));
    if (pArena == nullptr) {
      __atomic_store_n(&m_nTrackBusy, 0, __ATOMIC_RELEASE);
      return nullptr;
    }
    StoreRelaxed(m_pTrackArenaEnd, pArena + kArenaSize);
    StoreRelaxed(m_pTrackArena, pArena);
  }
  if (m_pTrackNext == nullptr) m_pTrackNext = m_pTrackArena;

  const size_t nSlot = m_nSizeWithStack;
  const size_t nOffset = m_nTrackHeaderOffset;
  uint8* pSlot;
  if (m_pTrackFreeList != nullptr) {
    pSlot = m_pTrackFreeList;
    m_pTrackFreeList = ReadLink(pSlot + nOffset);
  } else if (static_cast<size_t>(m_pTrackArenaEnd - m_pTrackNext) <= nSlot) {
    // A slot must end strictly before the arena end (so 1 MiB holds
    // 1 MiB / slot size - 1 slots), matching IsInTrackingArena.
    __atomic_store_n(&m_nTrackBusy, 0, __ATOMIC_RELEASE);
    return nullptr;
  } else {
    pSlot = m_pTrackNext;
    m_pTrackNext += nSlot;
  }

  CCallStackStorage stack;
  RealGetCallStack(&stack, kTrackMaxFrames, kTrackSkipFrames);

  uint8* pHeader = pSlot + nOffset;
  uint64 nReserved = 0;
  memcpy(pHeader + kOffReserved, &nReserved, sizeof(nReserved));
  WriteLink(pHeader, nullptr);
  memcpy(pHeader + kOffStack, &stack, sizeof(stack));
  __atomic_store_n(SizeWord(pHeader), static_cast<uint32>(nSize), __ATOMIC_RELAXED);
  __atomic_store_n(SentinelWord(pHeader), kLiveSentinel, __ATOMIC_RELEASE);

  ++m_nTrackTotal;
  ThreadInterlockedIncrement(&m_nTrackLive);
  __atomic_store_n(&m_nTrackBusy, 0, __ATOMIC_RELEASE);

  AddLogicalBytes(m_pnLogicalBytes, static_cast<int64>(nSize));
  return pSlot;
}

void CStdMemAlloc::TrackedFree(void* pMem) {
  uint8* p = static_cast<uint8*>(pMem);
  size_t iub = static_cast<size_t>(p - LoadRelaxed(m_pTrackArena));
  size_t nSlot = LoadRelaxed(m_nSizeWithStack);
  if (!PLINTH_ASSERT((iub & (nSlot - 1)) == 0, "(iub & (m_nSizeWithStack-1)) == 0", kStem,
                     kLineTrackedSlotOffset))
    return;

  uint8* pHeader = p + LoadRelaxed(m_nTrackHeaderOffset);
  uint32 uSentinel = __atomic_load_n(SentinelWord(pHeader), __ATOMIC_ACQUIRE);
  if (uSentinel == 0) {
    // Already released: a second release would count the block out twice and
    // leave the live count wrong for good, so only report it.
    PLINTH_ASSERT(false, "pAllocTracker->m_uSentinel == 0xaa110ced", kStem, kLineTrackedSentinel);
    return;
  }
  AddLogicalBytes(m_pnLogicalBytes,
                  -static_cast<int64>(__atomic_load_n(SizeWord(pHeader), __ATOMIC_RELAXED)));
  PLINTH_ASSERT(uSentinel == kLiveSentinel, "pAllocTracker->m_uSentinel == 0xaa110ced", kStem,
                kLineTrackedSentinel);

  uint64 nReserved = 0;
  memcpy(pHeader + kOffReserved, &nReserved, sizeof(nReserved));
  __atomic_store_n(SizeWord(pHeader), 0u, __ATOMIC_RELAXED);
  __atomic_store_n(SentinelWord(pHeader), 0u, __ATOMIC_RELEASE);
  ThreadInterlockedDecrement(&m_nTrackLive);
}

void* CStdMemAlloc::TrackedRealloc(void* pMem, size_t nSize) {
  void* pNew = Alloc(nSize);
  if (pNew == nullptr) return nullptr;
  size_t nOld = TrackedSize(pMem);
  // A pointer that is not a slot start has no header of its own: what is
  // read as its size is some other data. The release below refuses such a
  // block; the copy must not run past the arena meanwhile.
  size_t nRoom = static_cast<size_t>(LoadRelaxed(m_pTrackArenaEnd) - static_cast<uint8*>(pMem));
  if (nOld > nRoom) nOld = nRoom;
  memcpy(pNew, pMem, nSize < nOld ? nSize : nOld);
  TrackedFree(pMem);
  return pNew;
}

size_t CStdMemAlloc::TrackedSize(const void* pMem) const {
  uint8* pHeader = const_cast<uint8*>(static_cast<const uint8*>(pMem)) + LoadRelaxed(m_nTrackHeaderOffset);
  return __atomic_load_n(SizeWord(pHeader), __ATOMIC_RELAXED);
}

void CStdMemAlloc::ConfigureStackTracking(size_t nMinSize, size_t nMaxSize, int32 nCount) {
  if (ThreadInterlockedExchange(&m_nTrackBusy, 1) != 0) {
    Msg("Busy, please retry.\n");
    return;
  }
  StoreRelaxed(m_nTrackCountdown, 0);

  int32 nLive = __atomic_load_n(&m_nTrackLive, __ATOMIC_ACQUIRE);
  if (nLive != 0) {
    Msg("Tracked allocs currently in use. %d Total %d\n", nLive, m_nTrackTotal);
    m_pTrackFreeList = nullptr;
    const size_t nSlot = m_nSizeWithStack;
    const size_t nOffset = m_nTrackHeaderOffset;
    if (m_pTrackArena != nullptr && m_pTrackArena < m_pTrackNext && nSlot != 0) {
      for (uint8* pSlot = m_pTrackArena; pSlot < m_pTrackNext; pSlot += nSlot) {
        uint8* pHeader = pSlot + nOffset;
        uint32 uSentinel = __atomic_load_n(SentinelWord(pHeader), __ATOMIC_ACQUIRE);
        if (uSentinel == kLiveSentinel) {
          CCallStackStorage stack;
          memcpy(&stack, pHeader + kOffStack, sizeof(stack));
          RealPrintCallStack(&stack, false, false);
        } else if (uSentinel == 0) {
          WriteLink(pHeader, m_pTrackFreeList);
          m_pTrackFreeList = pSlot;
        } else {
          Msg("item %p sentinel corrupted. skipping.\n", static_cast<void*>(pSlot));
        }
      }
    }
  } else {
    Msg("No tracked allocs currently in use. Total %d\n", m_nTrackTotal);
    if (m_pTrackNext != nullptr) m_pTrackNext = m_pTrackArena;
    m_pTrackFreeList = nullptr;
  }

  AdoptBandAndRelease(nMinSize, nMaxSize, nCount);
}

void CStdMemAlloc::AdoptBandAndRelease(size_t nMinSize, size_t nMaxSize, int32 nCount) {
  // Live slots depend on the current geometry, so a new band is adopted only
  // once none is alive. Slots laid out for another geometry are then all
  // dead: start the arena over so every slot matches the new size.
  if (__atomic_load_n(&m_nTrackLive, __ATOMIC_ACQUIRE) == 0) {
    size_t nOffset, nSlot;
    SlotGeometry(nMaxSize, &nOffset, &nSlot);
    if (nSlot != m_nSizeWithStack || nOffset != m_nTrackHeaderOffset) {
      if (m_pTrackNext != nullptr) m_pTrackNext = m_pTrackArena;
      m_pTrackFreeList = nullptr;
    }
    StoreRelaxed(m_nTrackMinSize, nMinSize);
    StoreRelaxed(m_nTrackMaxSize, nMaxSize);
    StoreRelaxed(m_nTrackHeaderOffset, nOffset);
    StoreRelaxed(m_nSizeWithStack, nSlot);
  }

  StoreRelaxed(m_nTrackCountdown, nCount);
  __atomic_store_n(&m_nTrackBusy, 0, __ATOMIC_RELEASE);
}

bool CStdMemAlloc::ArmStackTrackingQuietly(size_t nMinSize, size_t nMaxSize, int32 nCount) {
  if (ThreadInterlockedExchange(&m_nTrackBusy, 1) != 0) return false;
  StoreRelaxed(m_nTrackCountdown, 0);
  if (__atomic_load_n(&m_nTrackLive, __ATOMIC_ACQUIRE) == 0) {
    // No block is alive: every slot is free again (the report that
    // ConfigureStackTracking prints would say so).
    if (m_pTrackNext != nullptr) m_pTrackNext = m_pTrackArena;
    m_pTrackFreeList = nullptr;
  }
  AdoptBandAndRelease(nMinSize, nMaxSize, nCount);
  return true;
}

bool CStdMemAlloc::ForEachLiveTrackedBlock(void (*pfn)(const CCallStackStorage&, size_t, void*),
                                           void* pContext) {
  if (ThreadInterlockedExchange(&m_nTrackBusy, 1) != 0) return false;
  const size_t nSlot = m_nSizeWithStack;
  const size_t nOffset = m_nTrackHeaderOffset;
  if (m_pTrackArena != nullptr && m_pTrackArena < m_pTrackNext && nSlot != 0) {
    for (uint8* pSlot = m_pTrackArena; pSlot < m_pTrackNext; pSlot += nSlot) {
      uint8* pHeader = pSlot + nOffset;
      if (__atomic_load_n(SentinelWord(pHeader), __ATOMIC_ACQUIRE) != kLiveSentinel) continue;
      CCallStackStorage stack;
      memcpy(&stack, pHeader + kOffStack, sizeof(stack));
      pfn(stack, __atomic_load_n(SizeWord(pHeader), __ATOMIC_RELAXED), pContext);
    }
  }
  __atomic_store_n(&m_nTrackBusy, 0, __ATOMIC_RELEASE);
  return true;
}
