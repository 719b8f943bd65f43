// new_override.cpp - every global operator new and delete of the host
// program, routed through g_pMemAllocQuarl.
//
// Linked into the host's executable (CMake: Plinth::new_override, pkg-config:
// plinth-new-override), so that the logical byte count, call-stack tracking
// and allocation-site statistics also cover `new`, std::vector and the rest
// of the C++ library's allocations. All forms live in this one object, so a
// program gets either all of them or none: a block can never be allocated by
// one heap and released by another.
//
// Blocks are allocated with AllocWithSite under the site "operator new"
// (line 0), so PLINTH_ALLOC_SITES counts them, and released with FreeWithSite.
// Alignments above what the heap guarantees are served from a larger block:
// the address handed out is rounded up and the start of the underlying block
// is kept in the word just below it, where the aligned delete finds it.
//
// Before the library's start-up has constructed the allocator (the static
// constructors of libraries that are initialised before libplinth.so, the
// C++ library's own among them), blocks come from a small private arena that
// is never reused; deleting one of them does nothing. The arena is used only
// until the allocator is ready, which is checked once per call until it is.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "plinth/memalloc.h"

// The host's link asks for this name, so that the linker takes this object
// out of the archive even if nothing else pulls it in.
extern "C" __attribute__((visibility("default"))) const int PlinthNewOverrideLinked = 1;

namespace {

const size_t kDefaultAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
const char kSite[] = "operator new";

// -------------------------------------------------------------------------
// The arena for allocations made before the allocator exists.
// -------------------------------------------------------------------------
const size_t kEarlyArenaSize = 256 * 1024;
alignas(64) unsigned char g_rgEarlyArena[kEarlyArenaSize];
size_t g_nEarlyUsed = 0;  // bump offset, atomic
bool g_bReady = false;    // the allocator was seen constructed (relaxed)

inline bool InEarlyArena(const void* p) {
  const unsigned char* pb = static_cast<const unsigned char*>(p);
  return pb >= g_rgEarlyArena && pb < g_rgEarlyArena + kEarlyArenaSize;
}

inline bool AllocatorReady() {
  if (__builtin_expect(__atomic_load_n(&g_bReady, __ATOMIC_RELAXED), 1)) return true;
  if (!MemAlloc_IsReady()) return false;
  __atomic_store_n(&g_bReady, true, __ATOMIC_RELAXED);
  return true;
}

// Null when the arena is full; the caller then uses the C heap directly,
// which the early phase never frees anyway.
void* EarlyAlloc(size_t nSize, size_t nAlign) {
  if (nAlign < kDefaultAlign) nAlign = kDefaultAlign;
  if (nSize > kEarlyArenaSize) return nullptr;
  size_t nOld = __atomic_load_n(&g_nEarlyUsed, __ATOMIC_RELAXED);
  for (;;) {
    size_t nStart = (nOld + nAlign - 1) & ~(nAlign - 1);
    if (nStart > kEarlyArenaSize || kEarlyArenaSize - nStart < nSize) return nullptr;
    if (__atomic_compare_exchange_n(&g_nEarlyUsed, &nOld, nStart + (nSize ? nSize : 1), true,
                                    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
      return g_rgEarlyArena + nStart;
  }
}

// -------------------------------------------------------------------------
// Allocation and release.
// -------------------------------------------------------------------------
enum EFail { k_eThrow, k_eNull };

// Asks the heap for nSize bytes; with k_eNull a failure answers null without
// the allocator's out-of-memory report.
__attribute__((always_inline)) inline void* HeapAlloc(size_t nSize, EFail eFail) {
  return eFail == k_eThrow ? g_pMemAllocQuarl->AllocWithSite(nSize, kSite, 0)
                           : g_pMemAllocQuarl->TryAlloc(nSize);
}

// Rounds a block of at least nSize + nAlign + sizeof(void*) bytes up to
// nAlign and remembers its start in the word below the address handed out.
__attribute__((always_inline)) inline void* AlignWithin(void* pRaw, size_t nAlign) {
  uintptr_t uStart = reinterpret_cast<uintptr_t>(pRaw) + sizeof(void*);
  uintptr_t uAligned = (uStart + nAlign - 1) & ~static_cast<uintptr_t>(nAlign - 1);
  reinterpret_cast<void**>(uAligned)[-1] = pRaw;
  return reinterpret_cast<void*>(uAligned);
}

// Before the allocator exists: the arena, else the C heap (in the same
// layout as later blocks, so a late delete still finds the block's start).
// Blocks that had to come from the C heap are released to it through the
// allocator later, which then counts their bytes off without having counted
// them on; the arena is large enough that this does not happen in practice.
void* EarlyAllocate(size_t nSize, size_t nAlign, size_t nAsk) {
  void* p = EarlyAlloc(nSize, nAlign);
  if (p != nullptr) return p;
  p = malloc(nAsk);
  if (p != nullptr && nAlign > kDefaultAlign) p = AlignWithin(p, nAlign);
  return p;
}

// One try, then the standard's loop over the new-handler. Inlined into
// each operator, so that a tracked call stack shows the operator itself
// (a name the program exports) above the host's frame.
__attribute__((always_inline)) inline void* AllocateAligned(size_t nSize, size_t nAlign, EFail eFail) {
  if (nSize == 0) nSize = 1;
  const bool bOverAligned = nAlign > kDefaultAlign;
  size_t nAsk = nSize;
  if (bOverAligned) {
    // Room to round up, plus the word that remembers the block's start.
    if (nSize > static_cast<size_t>(-1) - nAlign - sizeof(void*)) {
      if (eFail == k_eThrow) throw std::bad_alloc();
      return nullptr;
    }
    nAsk = nSize + nAlign + sizeof(void*);
  }
  if (__builtin_expect(!AllocatorReady(), 0)) {
    void* p = EarlyAllocate(nSize, nAlign, nAsk);
    if (p == nullptr && eFail == k_eThrow) throw std::bad_alloc();
    return p;
  }
  for (;;) {
    void* pRaw = HeapAlloc(nAsk, eFail);
    if (pRaw != nullptr) return bOverAligned ? AlignWithin(pRaw, nAlign) : pRaw;
    std::new_handler pfnHandler = std::get_new_handler();
    if (pfnHandler == nullptr) {
      if (eFail == k_eThrow) throw std::bad_alloc();
      return nullptr;
    }
    if (eFail == k_eThrow) {
      pfnHandler();
    } else {
      try {
        pfnHandler();
      } catch (...) {
        return nullptr;
      }
    }
  }
}

void Release(void* p, size_t nAlign) noexcept {
  if (p == nullptr || InEarlyArena(p)) return;
  if (nAlign > kDefaultAlign) p = reinterpret_cast<void**>(p)[-1];
  if (__builtin_expect(AllocatorReady(), 1)) {
    g_pMemAllocQuarl->FreeWithSite(p);
  } else {
    free(p);
  }
}

}  // namespace

// Plain and array forms.
void* operator new(size_t n) { return AllocateAligned(n, kDefaultAlign, k_eThrow); }
void* operator new[](size_t n) { return AllocateAligned(n, kDefaultAlign, k_eThrow); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, kDefaultAlign, k_eNull);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, kDefaultAlign, k_eNull);
}
void operator delete(void* p) noexcept { Release(p, kDefaultAlign); }
void operator delete[](void* p) noexcept { Release(p, kDefaultAlign); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p, kDefaultAlign); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p, kDefaultAlign); }
void operator delete(void* p, size_t) noexcept { Release(p, kDefaultAlign); }
void operator delete[](void* p, size_t) noexcept { Release(p, kDefaultAlign); }

// Aligned forms.
void* operator new(size_t n, std::align_val_t a) {
  return AllocateAligned(n, static_cast<size_t>(a), k_eThrow);
}
void* operator new[](size_t n, std::align_val_t a) {
  return AllocateAligned(n, static_cast<size_t>(a), k_eThrow);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, static_cast<size_t>(a), k_eNull);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, static_cast<size_t>(a), k_eNull);
}
void operator delete(void* p, std::align_val_t a) noexcept { Release(p, static_cast<size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { Release(p, static_cast<size_t>(a)); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<size_t>(a));
}
void operator delete(void* p, size_t, std::align_val_t a) noexcept { Release(p, static_cast<size_t>(a)); }
void operator delete[](void* p, size_t, std::align_val_t a) noexcept { Release(p, static_cast<size_t>(a)); }
