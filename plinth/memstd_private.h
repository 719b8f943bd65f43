// memstd_private.h - PRIVATE to libplinth.so; never installed.
//
// What the allocator's sources (memstd.cpp, memstd_tracking.cpp,
// memstd_sites.cpp) share: the assertion stem they report under, the
// atomic helpers for the allocator's plain fields, and the internal
// operations of the allocation-site table.
#ifndef PLINTH_MEMSTD_PRIVATE_H
#define PLINTH_MEMSTD_PRIVATE_H

#include "plinth/memalloc.h"

namespace plinth_memstd {

// Stem reported by every assertion of the allocator.
inline constexpr char kStem[] = "memstd";

template <class T>
inline T LoadRelaxed(const T& ref) {
  return __atomic_load_n(&ref, __ATOMIC_RELAXED);
}
template <class T>
inline void StoreRelaxed(T& ref, T value) {
  __atomic_store_n(&ref, value, __ATOMIC_RELAXED);
}

// Adds to (or, with a negative amount, subtracts from) the logical byte
// counter cell.
void AddLogicalBytes(int64* pnCell, int64 nDelta);

// Allocation-site table (memstd_sites.cpp). All are no-ops before the table
// is built and after its teardown at process exit.
void SiteRecord(void* pMem, size_t nSize, const char* pszFile, int32 nLine, int32 nThreshold);
void SiteErase(void* pMem);
void SiteClear();
void SiteDump(int32 nMinTotal);

}  // namespace plinth_memstd

#endif  // PLINTH_MEMSTD_PRIVATE_H
