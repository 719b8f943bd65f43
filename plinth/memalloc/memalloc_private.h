// memalloc_private.h - PRIVATE: for plinth/memalloc/ and its white-box tests only; never installed.
//
// What the allocator's sources (memalloc.cpp, memalloc_tracking.cpp,
// memalloc_sites.cpp) share: the assertion stem they report under, the
// atomic helpers for the allocator's plain fields, and the internal
// operations of the allocation-site table.
#ifndef PLINTH_MEMSTD_PRIVATE_H
#define PLINTH_MEMSTD_PRIVATE_H

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>

#include <new>

#include "plinth/memalloc.h"
#include "base/base_atomic.h"

namespace plinth_memstd {

// Stem reported by every assertion of the allocator.
inline constexpr char kStem[] = "memstd";
// Lines reported with the allocator's assertions, and the line of the site
// that stands for allocations made without one.
enum : unsigned {
  kLineUnknownSite = 0,
  kLineCounterAlignment = 1466,
  kLineOutOfMemory = 2384,
  kLineTrackedSlotOffset = 2594,
  kLineTrackedSentinel = 2605,
};

using plinth::LoadRelaxed;
using plinth::StoreRelaxed;

// The logical byte counter is split so that no cache line is shared by the
// allocating threads: each thread adds to a cell of its own (one line, only
// that thread writes it), and the shared cell behind m_pnLogicalBytes holds
// what threads that have exited left in theirs, plus whatever a thread adds
// after its own cell was given back (exit handlers and thread-local
// destructors that release memory late). GetLogicalBytes is the sum of the
// shared cell and every live thread's cell, read under the registry lock, so
// once the callers are quiet it is exact; a block allocated on one thread and
// released on another leaves one cell up and the other down by the same
// amount.
struct alignas(64) LogicalBytesCell {
  int64 m_nBytes;             // changed by the owning thread only
  LogicalBytesCell* m_pNext;  // registry list (live or free)
};

extern __attribute__((tls_model("initial-exec"))) thread_local LogicalBytesCell* t_pLogicalBytesCell;

// The first addition of a thread (it gets a cell), and every addition after
// the thread's cell was folded back at its exit.
void AddLogicalBytesSlow(int64* pnShared, int64 nDelta);
// The shared cell plus every live thread's cell.
int64 SumLogicalBytes(const int64* pnShared);

// The addition to the calling thread's own cell: one load and one store to
// a line that no other thread writes.
inline void AddToOwnCell(LogicalBytesCell* pCell, int64 nDelta) {
  __atomic_store_n(&pCell->m_nBytes, __atomic_load_n(&pCell->m_nBytes, __ATOMIC_RELAXED) + nDelta,
                   __ATOMIC_RELAXED);
}

// Adds to (or, with a negative amount, subtracts from) the logical byte
// count of the calling thread; it sits on every allocation and release.
inline void AddLogicalBytes(int64* pnShared, int64 nDelta) {
  LogicalBytesCell* pCell = t_pLogicalBytesCell;
  if (__builtin_expect(pCell != nullptr, 1)) {
    AddToOwnCell(pCell, nDelta);
    return;
  }
  AddLogicalBytesSlow(pnShared, nDelta);
}

// ---------------------------------------------------------------------------
// Usable sizes of heap blocks
//
// The counter needs the usable size of every block on both sides. The C
// library's heap keeps it in the word just before the block (the size of
// the block's chunk with three flag bits: the low bit names the previous
// chunk in use, bit 1 a block mapped on its own, bit 2 one from another
// thread's arena); the usable size is the chunk size less that word for a
// block inside the heap, less two words for a mapped one.
// malloc_usable_size computes exactly this, and also looks at the next
// chunk to answer 0 for a released block, which a live block never is.
// Reading the word here saves a call per block. It is done only when the
// start-up check (MemAlloc_CheckHeapHeaders, memalloc.cpp) found the heap
// to be the C library's own and found the word agreeing with
// malloc_usable_size; under a sanitizer, Valgrind or an allocator put in
// front of the C library's, the blocks carry no such word and every size is
// asked of malloc_usable_size. Both ways give the same figure for every
// live block, so the choice never shows in the counter.
// ---------------------------------------------------------------------------
extern bool g_bHeapHeaderSizes;  // set once, at start-up

inline size_t HeapHeaderUsableSize(const void* pMem) {
  // Through an integer: the word lies outside the block the compiler knows.
  const void* pWord = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(pMem) - sizeof(size_t));
  size_t nWord;
  __builtin_memcpy(&nWord, pWord, sizeof(nWord));
  size_t nUsable = (nWord & ~size_t(7)) - sizeof(size_t);
  if (__builtin_expect((nWord & 2) != 0, 0)) nUsable -= sizeof(size_t);
  return nUsable;
}

// malloc_usable_size, out of line so that the common path stays small
// enough to be inlined everywhere.
__attribute__((noinline, cold)) size_t HeapUsableSizeAsked(void* pMem);

// The usable size of a live block of the C library heap.
inline size_t HeapUsableSize(void* pMem) {
  if (__builtin_expect(LoadRelaxed(g_bHeapHeaderSizes), 1)) return HeapHeaderUsableSize(pMem);
  return HeapUsableSizeAsked(pMem);
}

// Decides g_bHeapHeaderSizes; called once by the allocator's start-up.
bool MemAlloc_CheckHeapHeaders();

}  // namespace plinth_memstd

// Whether a block lies in the call-stack tracking arena: base <= block and
// block + slot size < end. Hot (every release and reallocation), so it is
// inline here; before the arena exists the first load answers.
inline bool CStdMemAlloc::IsInTrackingArena(const void* pMem) const {
  const uint8* pBase = plinth_memstd::LoadRelaxed(m_pTrackArena);
  if (__builtin_expect(pBase == nullptr, 1)) return false;
  const uint8* p = static_cast<const uint8*>(pMem);
  if (p < pBase) return false;
  const uint8* pEnd = plinth_memstd::LoadRelaxed(m_pTrackArenaEnd);
  size_t nSlot = plinth_memstd::LoadRelaxed(m_nSizeWithStack);
  return p<pEnd&& static_cast<size_t>(pEnd - p)> nSlot;
}

namespace plinth_memstd {

// Standard-container allocator on malloc and free, for the allocator's own
// tables and reports: no container of theirs may allocate through a host's
// operator new, which may be routed into the allocator they serve.
template <class T>
struct HeapAllocator {
  typedef T value_type;
  HeapAllocator() noexcept {}
  template <class U>
  HeapAllocator(const HeapAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    // T may be a pointer type (a vector of pointers); sizeof(T) is still the
    // element size.
    // NOLINTNEXTLINE(bugprone-sizeof-expression): see above
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = malloc(n * sizeof(T));  // NOLINT(bugprone-sizeof-expression): see above
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { free(p); }
  template <class U>
  bool operator==(const HeapAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const HeapAllocator<U>&) const noexcept {
    return false;
  }
};

// Allocation-site table (memstd_sites.cpp). All are no-ops before the table
// is built and after its teardown at process exit.
void SiteRecord(void* pMem, size_t nSize, const char* pszFile, int32 nLine, int32 nThreshold);
void SiteErase(void* pMem);
void SiteClear();
void SiteDump(int32 nMinTotal);

// One site's figures: live bytes and blocks now, the largest live total it
// reached and the blocks recorded for it since the table was last emptied.
struct SiteFigure_t {
  const char* m_pszFile;
  int32 m_nLine;
  uint64 m_nLiveBytes;
  uint64 m_nLiveBlocks;
  uint64 m_nPeakBytes;
  uint64 m_nAllocations;
};
// Calls pfn for every site whose live total is at least nMinTotal, largest
// first, after the site lock has been released (pfn may allocate and print).
void SiteForEachFigure(int32 nMinTotal, void (*pfn)(const SiteFigure_t&, void*), void* pContext);

}  // namespace plinth_memstd

#endif  // PLINTH_MEMSTD_PRIVATE_H
