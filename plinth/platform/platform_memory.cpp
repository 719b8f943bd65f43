// platform_memory.cpp - raw and virtual memory: the allocation calls that
// forward to the process allocator, and page memory.
#include "plinth/platform.h"

#include <sys/mman.h>

#include "plinth/memalloc.h"
#include "base/base_sys.h"

// ===========================================================================
// Raw and virtual memory
// ===========================================================================

namespace {

// Never null: it starts at the do-nothing handler and the setter swaps null for that one, so the
// allocation calls invoke it unchecked.
Plat_AllocErrorFn s_pfnAllocError = Plat_DefaultAllocErrorFn;

}  // namespace

extern "C" {

void Plat_DefaultAllocErrorFn(size_t /*nSize*/) {}

void Plat_SetAllocErrorFn(Plat_AllocErrorFn pfn) {
  __atomic_store_n(&s_pfnAllocError, pfn ? pfn : Plat_DefaultAllocErrorFn, __ATOMIC_RELAXED);
}

void* Plat_Alloc(size_t nSize) {
  void* p = g_pMemAllocQuarl->Alloc(nSize);
  // The handler only learns the size; nothing is retried, so the caller still gets null.
  if (!p) __atomic_load_n(&s_pfnAllocError, __ATOMIC_RELAXED)(nSize);
  return p;
}

void* Plat_Realloc(void* pBlock, size_t nSize) {
  void* p = g_pMemAllocQuarl->Realloc(pBlock, nSize);
  if (!p) __atomic_load_n(&s_pfnAllocError, __ATOMIC_RELAXED)(nSize);
  return p;
}

void Plat_Free(void* pBlock) { g_pMemAllocQuarl->Free(pBlock); }

// The low three bits pass straight through as the mmap protection bits read 1, write 2 and execute
// 4: both 3 and 0x13 give read and write.
int Plat_VirtualAccessFlags(uint32 accessFlags) { return static_cast<int>(accessFlags & 7u); }

void* Plat_VirtualAlloc(void* pHint, size_t cbSize, uint32 allocFlags, uint32 accessFlags) {
  if (allocFlags != 0) return nullptr;
  // Without MAP_FIXED the kernel may place the pages away from pHint, so callers must use the
  // returned address.
  void* p = PlinthSys().mmap(pHint, cbSize, Plat_VirtualAccessFlags(accessFlags), MAP_PRIVATE | MAP_ANONYMOUS,
                             -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool Plat_VirtualProtect(void* pAddress, size_t cbSize, uint32 accessFlags) {
  return mprotect(pAddress, cbSize, Plat_VirtualAccessFlags(accessFlags)) == 0;
}

// No size is kept from the allocation, so the caller supplies the length to unmap.
bool Plat_VirtualFree(void* pAddress, size_t cbSize, uint32 freeMode) {
  if (freeMode != PLAT_MEM_RELEASE) return false;
  return munmap(pAddress, cbSize) == 0;
}

}  // extern "C"
