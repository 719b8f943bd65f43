// memstd_private.h - PRIVATE to libplinth.so; never installed.
//
// What the allocator's sources (memstd.cpp, memstd_tracking.cpp,
// memstd_sites.cpp) share: the assertion stem they report under, the
// atomic helpers for the allocator's plain fields, and the internal
// operations of the allocation-site table.
#ifndef PLINTH_MEMSTD_PRIVATE_H
#define PLINTH_MEMSTD_PRIVATE_H

#include "plinth/memalloc.h"
#include "base/base.h"

namespace plinth_memstd {

// Stem reported by every assertion of the allocator.
inline constexpr char kStem[] = "memstd";

using plinth::LoadRelaxed;
using plinth::StoreRelaxed;

// Adds to (or, with a negative amount, subtracts from) the logical byte
// counter cell. This is the full-barrier 64-bit add of
// ThreadInterlockedExchangeAdd64, inlined: it sits on every allocation and
// release, where the call through the exported symbol was measurable.
inline void AddLogicalBytes(int64* pnCell, int64 nDelta) {
  __atomic_fetch_add(pnCell, nDelta, __ATOMIC_SEQ_CST);
}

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

// Allocation-site table (memstd_sites.cpp). All are no-ops before the table
// is built and after its teardown at process exit.
void SiteRecord(void* pMem, size_t nSize, const char* pszFile, int32 nLine, int32 nThreshold);
void SiteErase(void* pMem);
void SiteClear();
void SiteDump(int32 nMinTotal);

}  // namespace plinth_memstd

#endif  // PLINTH_MEMSTD_PRIVATE_H
