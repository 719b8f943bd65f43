// memstd_tracking.cpp - call-stack tracking of allocations (first cut: off).
#include "plinth/memalloc.h"

#include "memstd_private.h"

using namespace plinth_memstd;

// Keeps tracking inert through constant answers: no block is handed out and no pointer is claimed
// for the arena, so the remaining operations have nothing to act on.
void* CStdMemAlloc::TrackedAlloc(size_t) { return nullptr; }
bool CStdMemAlloc::IsInTrackingArena(const void*) const { return false; }
void CStdMemAlloc::TrackedFree(void*) {}
// Null comes back with the old block neither copied nor released.
void* CStdMemAlloc::TrackedRealloc(void*, size_t) { return nullptr; }
size_t CStdMemAlloc::TrackedSize(const void*) const { return 0; }
void CStdMemAlloc::ConfigureStackTracking(size_t, size_t, int32) {}
