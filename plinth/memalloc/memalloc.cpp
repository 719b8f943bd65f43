// memstd.cpp - the standard allocator: CStdMemAlloc over the C library heap.
//
// Divisions, in order:
//   1. the instance, its storage and g_pMemAllocQuarl
//   2. the out-of-memory report
//   3. the allocation, reallocation and release paths
//   4. the IMemAlloc slots, in slot order
//   5. the start-up hook
//
// Call-stack tracking lives in memstd_tracking.cpp, the allocation-site table
// in memstd_sites.cpp. The common path of Alloc and Free is a test of the
// tracking countdown and the site threshold (Alloc) or of the tracking
// arena (Free), one heap call, the block's usable size read from the heap's
// own header word (section 1c) and one addition to the calling thread's own
// logical byte cell; it takes no lock and writes no shared line.
#include "plinth/memalloc.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <malloc.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <new>

#include "memalloc/memalloc_private.h"
#include "plinth/dbg.h"
#include "plinth/platform.h"
#include "plinth/threadtools.h"
#include "base/base.h"
#include "base/base_assert.h"
#include "base/base_atomic.h"

#if defined(PLINTH_HAVE_VALGRIND_H)
#include <valgrind/valgrind.h>
#endif

using namespace plinth_memstd;

namespace {

// ===========================================================================
// 1. The instance
//
// The storage is plain zeroed data, so g_pMemAllocQuarl below is a link-time
// constant that is valid as soon as the library is mapped. PlinthInit_Allocator
// constructs the instance in it before any other object of the library.
// Nothing ever destroys it: blocks may still be freed through it from exit
// handlers of other modules, so there is nothing it could safely release.
// ===========================================================================
alignas(CStdMemAlloc) unsigned char g_StdMemAllocStorage[sizeof(CStdMemAlloc)];

size_t DefaultAllocFailHandler(size_t) { return 0; }

}  // namespace

extern "C" {
IMemAlloc* g_pMemAllocQuarl = reinterpret_cast<CStdMemAlloc*>(g_StdMemAllocStorage);
}

CStdMemAlloc::CStdMemAlloc()
    : m_nSiteThreshold(0),
      m_pnLogicalBytes(nullptr),
      m_pfnFailHandler(DefaultAllocFailHandler),
      m_nLastFailedSize(0),
      m_nTrackCountdown(0),
      m_nTrackBusy(0),
      m_nTrackMinSize(0),
      m_nTrackMaxSize(0),
      m_nTrackHeaderOffset(0),
      m_nSizeWithStack(0),
      m_pTrackArena(nullptr),
      m_pTrackArenaEnd(nullptr),
      m_pTrackNext(nullptr),
      m_pTrackFreeList(nullptr),
      m_nTrackLive(0),
      m_nTrackTotal(0) {
  // The counter gets a cell of its own, 8-aligned, so that 64-bit atomic
  // additions on it are valid wherever the instance itself lives.
  void* pCell = nullptr;
  if (posix_memalign(&pCell, 8, 8) != 0) pCell = nullptr;
  if (pCell == nullptr) {
    // Nothing can work without it; report as any failed allocation would.
    CStdMemAlloc::ReportOutOfMemory(8);
    alignas(8) static int64 s_nFallbackCell = 0;
    pCell = &s_nFallbackCell;
  }
  m_pnLogicalBytes = static_cast<int64*>(pCell);
  *m_pnLogicalBytes = 0;
  PLINTH_ASSERT(((size_t)(m_pnLogicalBytes) % 8) == 0, "((size_t)(m_nLogicalBytesAllocated) % 8) == 0", kStem,
                kLineCounterAlignment);
}

// ===========================================================================
// 1b. Per-thread logical byte cells
//
// Cells come from the C library heap (they are the counter's own storage and
// are not counted), are linked into one registry list while their thread
// lives, and go to a free list for the next new thread when it exits. The
// registry lock is a plain POSIX mutex, initialised statically, held only to
// hand out, fold back or sum the cells; a fork while another thread holds
// it is covered by the fork handlers below.
// ===========================================================================
namespace plinth_memstd {

__attribute__((tls_model("initial-exec"))) thread_local LogicalBytesCell* t_pLogicalBytesCell = nullptr;

}  // namespace plinth_memstd

namespace {

pthread_mutex_t g_logicalCellsLock = PTHREAD_MUTEX_INITIALIZER;
LogicalBytesCell* g_pLiveLogicalCells = nullptr;
LogicalBytesCell* g_pFreeLogicalCells = nullptr;

// Set once the thread's cell has been folded back; later additions of that
// thread go to the shared cell.
__attribute__((tls_model("initial-exec"))) thread_local bool t_bLogicalBytesCellRetired = false;

void LockLogicalCells() { pthread_mutex_lock(&g_logicalCellsLock); }
void UnlockLogicalCells() { pthread_mutex_unlock(&g_logicalCellsLock); }

// Gives the thread's cell back at its exit: its count moves to the shared
// cell and the cell is kept for the next thread.
struct LogicalBytesCellOwner {
  int64* m_pnShared = nullptr;
  ~LogicalBytesCellOwner() {
    LogicalBytesCell* pCell = t_pLogicalBytesCell;
    if (pCell == nullptr) return;
    LockLogicalCells();
    __atomic_fetch_add(m_pnShared, __atomic_load_n(&pCell->m_nBytes, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
    __atomic_store_n(&pCell->m_nBytes, 0, __ATOMIC_RELAXED);
    for (LogicalBytesCell** pp = &g_pLiveLogicalCells; *pp; pp = &(*pp)->m_pNext) {
      if (*pp == pCell) {
        *pp = pCell->m_pNext;
        break;
      }
    }
    pCell->m_pNext = g_pFreeLogicalCells;
    g_pFreeLogicalCells = pCell;
    t_pLogicalBytesCell = nullptr;
    t_bLogicalBytesCellRetired = true;
    UnlockLogicalCells();
  }
};

thread_local LogicalBytesCellOwner t_logicalBytesCellOwner;

}  // namespace

namespace plinth_memstd {

void AddLogicalBytesSlow(int64* pnShared, int64 nDelta) {
  if (t_bLogicalBytesCellRetired) {
    __atomic_fetch_add(pnShared, nDelta, __ATOMIC_RELAXED);
    return;
  }
  LockLogicalCells();
  LogicalBytesCell* pCell = g_pFreeLogicalCells;
  if (pCell != nullptr) {
    g_pFreeLogicalCells = pCell->m_pNext;
  } else {
    void* pMem = nullptr;
    if (posix_memalign(&pMem, alignof(LogicalBytesCell), sizeof(LogicalBytesCell)) != 0) pMem = nullptr;
    pCell = static_cast<LogicalBytesCell*>(pMem);
  }
  if (pCell == nullptr) {
    // No cell: this thread counts in the shared cell, as a retired one does.
    UnlockLogicalCells();
    t_bLogicalBytesCellRetired = true;
    __atomic_fetch_add(pnShared, nDelta, __ATOMIC_RELAXED);
    return;
  }
  __atomic_store_n(&pCell->m_nBytes, nDelta, __ATOMIC_RELAXED);
  pCell->m_pNext = g_pLiveLogicalCells;
  g_pLiveLogicalCells = pCell;
  UnlockLogicalCells();
  // Touching the owner registers its destructor for this thread's exit.
  t_logicalBytesCellOwner.m_pnShared = pnShared;
  t_pLogicalBytesCell = pCell;
}

int64 SumLogicalBytes(const int64* pnShared) {
  LockLogicalCells();
  int64 nSum = __atomic_load_n(pnShared, __ATOMIC_RELAXED);
  for (const LogicalBytesCell* pCell = g_pLiveLogicalCells; pCell; pCell = pCell->m_pNext)
    nSum += __atomic_load_n(&pCell->m_nBytes, __ATOMIC_RELAXED);
  UnlockLogicalCells();
  return nSum;
}

}  // namespace plinth_memstd

// ===========================================================================
// 1c. Usable sizes read from the heap's block headers
//
// g_bHeapHeaderSizes (see memalloc_private.h) is set only when every test
// below passes, in this order, so that no header is read before the heap is
// known to have them:
//   - malloc, free, realloc and malloc_usable_size, as this library calls
//     them, are the C library's own (a sanitizer's or another allocator's
//     replacements live in other objects), and the process is not running
//     under Valgrind (which replaces them without changing their addresses);
//   - malloc_usable_size answers as the C library heap does: at least the
//     size asked for, an odd multiple of 8 for a block inside the heap
//     (16-byte chunks less their size word), so within a chunk of the size;
//     replacements answer the size asked for, or their own size classes;
//   - for blocks of many sizes, from inside the heap and mapped on their
//     own, the header word gives exactly the answer of malloc_usable_size.
// ===========================================================================
namespace plinth_memstd {

bool g_bHeapHeaderSizes = false;

size_t HeapUsableSizeAsked(void* pMem) { return malloc_usable_size(pMem); }

namespace {

bool InTheCLibrary(void* pfn, const void* pLibraryBase) {
  Dl_info info;
  return dladdr(pfn, &info) != 0 && info.dli_fbase == pLibraryBase;
}

bool HeapFunctionsAreTheCLibrarys() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) == 0 || info.dli_fbase == nullptr)
    return false;
  const void* pBase = info.dli_fbase;
  return InTheCLibrary(reinterpret_cast<void*>(&malloc), pBase) &&
         InTheCLibrary(reinterpret_cast<void*>(&free), pBase) &&
         InTheCLibrary(reinterpret_cast<void*>(&realloc), pBase) &&
         InTheCLibrary(reinterpret_cast<void*>(&malloc_usable_size), pBase);
}

// The checks of one block; false for a null block.
bool BlockAnswersAsTheHeap(void* pMem, size_t nSize, bool bReadHeader) {
  if (pMem == nullptr) return false;
  size_t nUsable = malloc_usable_size(pMem);
  if (nUsable < nSize) return false;
  if (nSize < 64 * 1024) {
    // Inside the heap: a 16-byte multiple less the size word.
    if (nUsable % 16 != 8 || nUsable - nSize >= 64) return false;
  } else if (nUsable - nSize >= 2 * 4096) {
    return false;
  }
  return !bReadHeader || HeapHeaderUsableSize(pMem) == nUsable;
}

}  // namespace

bool MemAlloc_CheckHeapHeaders() {
#if defined(__GLIBC__) && defined(__x86_64__)
#if defined(PLINTH_HAVE_VALGRIND_H)
  if (RUNNING_ON_VALGRIND) return false;
#endif
  if (!HeapFunctionsAreTheCLibrarys()) return false;
  // The last is a block the heap maps on its own. It is larger than the
  // largest threshold the heap adapts its mapping threshold to: releasing a
  // smaller mapped block would raise the host's threshold.
  static const size_t kSizes[] = {1, 8, 24, 25, 40, 64, 100, 1000, 4000, 70000, size_t(40) << 20};
  // The answers first, without reading a header; then the headers.
  for (int iPass = 0; iPass < 2; ++iPass) {
    for (size_t nSize : kSizes) {
      void* p = malloc(nSize);
      bool bGood = BlockAnswersAsTheHeap(p, nSize, iPass == 1);
      free(p);
      if (!bGood) return false;
    }
  }
  return true;
#else
  return false;
#endif
}

}  // namespace plinth_memstd

// ===========================================================================
// 2. The out-of-memory report
// ===========================================================================
void CStdMemAlloc::ReportOutOfMemory(size_t nSize) {
  StoreRelaxed(m_nLastFailedSize, nSize);
  bool bDebugger = Plat_IsInDebugSession();
  if (bDebugger) PlinthBreakpointTrap();
  // Plain stdio, not spew: the spew path may itself need memory.
  printf("***** OUT OF MEMORY! attempted allocation size: %zu ****\n", nSize);
  if (bDebugger) return;
  PLINTH_ASSERT(false, "OUT OF MEMORY", kStem, kLineOutOfMemory | ASSERT_LINE_FATAL_FLAG);
  PlinthExitProcess(1);
}

// ===========================================================================
// 3. Allocation, reallocation and release paths
//
// Alloc and Free, the calls of nearly every host, carry the common path
// themselves (the heap call and the count, forced inline) and leave the rest
// to the general paths.
// ===========================================================================
namespace {

// The rest of CountedMalloc and CountedFree when the thread has no cell yet
// (or no longer), or when sizes must be asked of malloc_usable_size.
__attribute__((noinline)) void* CountAllocatedSlow(int64* const* ppnShared, void* pMem) {
  AddLogicalBytes(*ppnShared, static_cast<int64>(HeapUsableSize(pMem)));
  return pMem;
}

__attribute__((noinline)) void CountedFreeSlow(int64* pnShared, void* pMem) {
  AddLogicalBytes(pnShared, -static_cast<int64>(HeapUsableSize(pMem)));
  free(pMem);
}

// The shared cell is passed by the address of the field that holds it, so
// that the common path need not keep it across the heap call.
__attribute__((always_inline)) inline void* CountedMalloc(int64* const* ppnShared, size_t nSize) {
  void* pMem = malloc(nSize);
  if (__builtin_expect(pMem == nullptr, 0)) return nullptr;
  LogicalBytesCell* pCell = t_pLogicalBytesCell;
  if (__builtin_expect(!LoadRelaxed(g_bHeapHeaderSizes) || pCell == nullptr, 0))
    return CountAllocatedSlow(ppnShared, pMem);
  AddToOwnCell(pCell, static_cast<int64>(HeapHeaderUsableSize(pMem)));
  return pMem;
}

__attribute__((always_inline)) inline void CountedFree(int64* pnShared, void* pMem) {
  LogicalBytesCell* pCell = t_pLogicalBytesCell;
  if (__builtin_expect(LoadRelaxed(g_bHeapHeaderSizes) && pCell != nullptr, 1)) {
    AddToOwnCell(pCell, -static_cast<int64>(HeapHeaderUsableSize(pMem)));
    free(pMem);
    return;
  }
  CountedFreeSlow(pnShared, pMem);
}

}  // namespace

void* CStdMemAlloc::AllocInternal(size_t nSize, EAllocMode eMode) {
  // The band is tested here as well as in TrackedAlloc, so that tracking
  // armed for other sizes costs a few loads rather than a call.
  if (__builtin_expect(LoadRelaxed(m_nTrackCountdown) != 0, 0) && nSize >= LoadRelaxed(m_nTrackMinSize) &&
      nSize <= LoadRelaxed(m_nTrackMaxSize)) {
    void* pTracked = TrackedAlloc(nSize);
    if (pTracked) return pTracked;
  }
  void* pMem = CountedMalloc(&m_pnLogicalBytes, nSize);
  if (__builtin_expect(pMem != nullptr, 1)) return pMem;
  if (eMode == k_eAllocReport) ReportOutOfMemory(nSize);
  return nullptr;
}

void* CStdMemAlloc::ReallocInternal(void* pMem, size_t nSize) {
  if (nSize == 0) {
    FreeInternal(pMem);
    return nullptr;
  }
  if (pMem == nullptr) return Alloc(nSize);
  if (IsInTrackingArena(pMem)) return TrackedRealloc(pMem, nSize);

  int64 nOld = static_cast<int64>(HeapUsableSize(pMem));
  AddLogicalBytes(m_pnLogicalBytes, -nOld);
  void* pNew = realloc(pMem, nSize);
  if (__builtin_expect(pNew != nullptr, 1)) {
    AddLogicalBytes(m_pnLogicalBytes, static_cast<int64>(HeapUsableSize(pNew)));
    return pNew;
  }
  // The old block is still allocated, so it is still counted.
  AddLogicalBytes(m_pnLogicalBytes, nOld);
  ReportOutOfMemory(nSize);
  return nullptr;
}

void CStdMemAlloc::FreeInternal(void* pMem) {
  if (pMem == nullptr) return;
  if (__builtin_expect(IsInTrackingArena(pMem), 0)) {
    TrackedFree(pMem);
    return;
  }
  CountedFree(m_pnLogicalBytes, pMem);
}

// ===========================================================================
// 4. IMemAlloc slots, in slot order
// ===========================================================================
void CStdMemAlloc::InitVirtualHeap(int32) {}
bool CStdMemAlloc::HasVirtualHeap() { return false; }

// Alloc and Free start on a cache line of their own: their common paths then
// span two lines at most, wherever the linker puts the rest of the file.
__attribute__((aligned(64))) void* CStdMemAlloc::Alloc(size_t nSize) {
  // With tracking armed or sites recorded, Alloc is AllocWithSite for the
  // site "unknown", line 0.
  if (__builtin_expect((LoadRelaxed(m_nTrackCountdown) | LoadRelaxed(m_nSiteThreshold)) != 0, 0))
    return CStdMemAlloc::AllocWithSite(nSize, "unknown", kLineUnknownSite);
  void* pMem = CountedMalloc(&m_pnLogicalBytes, nSize);
  if (__builtin_expect(pMem == nullptr, 0)) ReportOutOfMemory(nSize);
  return pMem;
}

void* CStdMemAlloc::Realloc(void* pMem, size_t nSize) { return ReallocInternal(pMem, nSize); }
__attribute__((aligned(64))) void CStdMemAlloc::Free(void* pMem) {
  if (pMem == nullptr) return;
  if (__builtin_expect(IsInTrackingArena(pMem), 0)) {
    TrackedFree(pMem);
    return;
  }
  CountedFree(m_pnLogicalBytes, pMem);
}
int CStdMemAlloc::ReservedSlot05() { return 0; }

void* CStdMemAlloc::AllocWithSite(size_t nSize, const char* pszFile, int32 nLine) {
  void* pMem = AllocInternal(nSize, k_eAllocReport);
  int32 nThreshold = LoadRelaxed(m_nSiteThreshold);
  if (__builtin_expect(nThreshold != 0, 0)) SiteRecord(pMem, nSize, pszFile, nLine, nThreshold);
  return pMem;
}

void* CStdMemAlloc::ReallocWithSite(void* pMem, size_t nSize, const char* pszFile, int32 nLine) {
  int32 nThreshold = LoadRelaxed(m_nSiteThreshold);
  if (nThreshold == 0) return ReallocInternal(pMem, nSize);
  if (nSize == 0) {
    // Released as Free releases: the block's entry stays.
    FreeInternal(pMem);
    return nullptr;
  }
  if (pMem == nullptr) {
    SiteErase(nullptr);
    void* pNew = Alloc(nSize);
    SiteRecord(pNew, nSize, pszFile, nLine, nThreshold);
    return pNew;
  }
  // A tracked block moves through Alloc, which records the new block itself.
  if (IsInTrackingArena(pMem)) return TrackedRealloc(pMem, nSize);
  SiteErase(pMem);
  void* pNew = ReallocInternal(pMem, nSize);
  SiteRecord(pNew, nSize, pszFile, nLine, nThreshold);
  return pNew;
}

void CStdMemAlloc::FreeWithSite(void* pMem) {
  if (pMem != nullptr && IsInTrackingArena(pMem)) {
    TrackedFree(pMem);  // entries of tracked blocks stay
    return;
  }
  SiteErase(pMem);
  FreeInternal(pMem);
}

int CStdMemAlloc::ReservedSlot09() { return 0; }
size_t CStdMemAlloc::GetSize(void* pMem) { return GetUsableSize(pMem); }
void CStdMemAlloc::ReservedSlot11() {}
void CStdMemAlloc::ReservedSlot12() {}
int CStdMemAlloc::ReservedSlot13() { return 0; }
int CStdMemAlloc::ReservedSlot14() { return 0; }
int CStdMemAlloc::ReservedSlot15() { return 1; }
int CStdMemAlloc::ReservedSlot16() { return 1; }
int CStdMemAlloc::ReservedSlot17() { return 1; }
int CStdMemAlloc::ReservedSlot18() { return 0; }
void CStdMemAlloc::ReservedSlot19() {}
void CStdMemAlloc::ReservedSlot20(void*, ...) { ReservedSlot64(nullptr); }
int CStdMemAlloc::ReservedSlot21() { return 0; }
int CStdMemAlloc::ReservedSlot22() { return 0; }
int CStdMemAlloc::ReservedSlot23() { return 0; }
int CStdMemAlloc::ReservedSlot24() { return 1; }
int CStdMemAlloc::ReservedSlot25() { return 0; }
void CStdMemAlloc::ReservedSlot26() {}
void CStdMemAlloc::ReservedSlot27() {}
void CStdMemAlloc::ReservedSlot28() {}
int CStdMemAlloc::ReservedSlot29() { return 0; }
size_t CStdMemAlloc::GetOsHeapBytes() { return 0; }

size_t CStdMemAlloc::GetLogicalBytes() { return static_cast<size_t>(SumLogicalBytes(m_pnLogicalBytes)); }

void CStdMemAlloc::Compact() { Msg("Compact is no longer supported\n"); }
void* CStdMemAlloc::TryAlloc(size_t nSize) { return AllocInternal(nSize, k_eAllocSilent); }
void* CStdMemAlloc::TryAllocAlias(size_t nSize) { return AllocInternal(nSize, k_eAllocSilent); }
void CStdMemAlloc::ReservedSlot35() {}
// 36, ConfigureStackTracking: memstd_tracking.cpp.
int CStdMemAlloc::ReservedSlot37() { return 0; }
int CStdMemAlloc::ReservedSlot38() { return 0; }
int CStdMemAlloc::ReservedSlot39() { return 0; }
int CStdMemAlloc::ReservedSlot40() { return 1; }
int CStdMemAlloc::ReservedSlot41() { return 0; }
int CStdMemAlloc::ReservedSlot42() { return 0; }
const char* CStdMemAlloc::ReservedSlot43() { return ""; }
int CStdMemAlloc::ReservedSlot44() { return 0; }
void CStdMemAlloc::ReservedSlot45() {}
void* CStdMemAlloc::GetFirstHeapBlock() { return nullptr; }
void* CStdMemAlloc::GetNextHeapBlock(void*) { return nullptr; }
int CStdMemAlloc::ReservedSlot48() { return 0; }
void CStdMemAlloc::ReservedSlot49() {}
void CStdMemAlloc::ReservedSlot50() {}
int CStdMemAlloc::ReservedSlot51() { return 0; }
int CStdMemAlloc::ReservedSlot52() { return 0; }
int CStdMemAlloc::ReservedSlot53() { return 0; }
int CStdMemAlloc::ReservedSlot54() { return 0; }
int CStdMemAlloc::ReservedSlot55() { return 0; }

void CStdMemAlloc::SetSiteTrackingThreshold(int32 nThreshold) {
  StoreRelaxed(m_nSiteThreshold, nThreshold);
  if (nThreshold != 0) SiteClear();
}

void CStdMemAlloc::ClearSiteStats() { SiteClear(); }
void CStdMemAlloc::DumpSiteStats(int32 nMinTotal) { SiteDump(nMinTotal); }

void* CStdMemAlloc::AllocPlain(size_t nSize, bool bAllowFail) {
  return AllocInternal(nSize, bAllowFail ? k_eAllocSilent : k_eAllocReport);
}

int CStdMemAlloc::ReservedSlot60() { return 0; }
void* CStdMemAlloc::ReallocPlain(void* pMem, size_t nSize) { return ReallocInternal(pMem, nSize); }
void CStdMemAlloc::FreePlain(void* pMem) { FreeInternal(pMem); }

size_t CStdMemAlloc::GetUsableSize(void* pMem) {
  if (pMem == nullptr) return 0;
  if (IsInTrackingArena(pMem)) return TrackedSize(pMem);
  return malloc_usable_size(pMem);
}

void CStdMemAlloc::ReservedSlot64(void*, ...) {}
int CStdMemAlloc::ReservedSlot65() { return 0; }
// 66, ReportOutOfMemory: above.
void CStdMemAlloc::CompactAlias() { Compact(); }

MemAllocFailHandler_t CStdMemAlloc::SetAllocFailureCallback(MemAllocFailHandler_t pfnHandler) {
  MemAllocFailHandler_t pfnOld = m_pfnFailHandler;
  m_pfnFailHandler = pfnHandler;
  return pfnOld;
}

size_t CStdMemAlloc::GetLastFailedSize() { return LoadRelaxed(m_nLastFailedSize); }

// ===========================================================================
// 5. Start-up
// ===========================================================================
namespace {
bool g_bAllocatorReady = false;
}

void PlinthInit_Allocator() {
  new (g_StdMemAllocStorage) CStdMemAlloc();
  // Blocks allocated before this (by constructors of libraries loaded
  // earlier) were counted with malloc_usable_size; the header word gives
  // them the same sizes.
  StoreRelaxed(g_bHeapHeaderSizes, MemAlloc_CheckHeapHeaders());
  // The child of a fork gets the cell lock free whatever the parent held.
  // Registered here, first of the library's fork handlers (see
  // PlinthInit_SpewActivation for the order).
  pthread_atfork(LockLogicalCells, UnlockLogicalCells, UnlockLogicalCells);
  __atomic_store_n(&g_bAllocatorReady, true, __ATOMIC_RELEASE);
}

bool MemAlloc_IsReady(void) { return __atomic_load_n(&g_bAllocatorReady, __ATOMIC_ACQUIRE); }
