// dbg_logtail.cpp - the ring of the last spew output (dbg_logtail_internal.h).
//
// One writer (the spew core, under the spew lock) and lock-free readers.
// m_ulEnd counts every byte ever appended; m_ulWriting is raised to the end
// of an append before its bytes are copied, m_ulEnd after. A reader takes
// the bytes of [m_ulEnd - size, m_ulEnd) minus any that the append under
// way may be overwriting, that is those below m_ulWriting - size.
#include "dbg/dbg_logtail_internal.h"

#include "base/base_atomic.h"

#include <stdint.h>
#include <string.h>

namespace {

static_assert((SPEW_LOG_TAIL_BYTES & (SPEW_LOG_TAIL_BYTES - 1)) == 0, "the ring's size is a power of two");
const uint64_t kMask = SPEW_LOG_TAIL_BYTES - 1;

char s_achRing[SPEW_LOG_TAIL_BYTES];
uint64_t s_ulEnd;
uint64_t s_ulWriting;

}  // namespace

void SpewLogTail_Append(const char* pszText) {
  if (!pszText) return;
  size_t cb = strlen(pszText);
  const char* pch = pszText;
  if (cb > SPEW_LOG_TAIL_BYTES) {  // only the last part can survive
    pch += cb - SPEW_LOG_TAIL_BYTES;
    cb = SPEW_LOG_TAIL_BYTES;
  }
  const uint64_t ulStart = __atomic_load_n(&s_ulEnd, __ATOMIC_RELAXED);
  __atomic_store_n(&s_ulWriting, ulStart + cb, __ATOMIC_RELAXED);
  PLINTH_SEQLOCK_FENCE(__ATOMIC_RELEASE);
  const size_t iAt = static_cast<size_t>(ulStart & kMask);
  const size_t cbFirst = cb < SPEW_LOG_TAIL_BYTES - iAt ? cb : SPEW_LOG_TAIL_BYTES - iAt;
  memcpy(s_achRing + iAt, pch, cbFirst);
  memcpy(s_achRing, pch + cbFirst, cb - cbFirst);
  __atomic_store_n(&s_ulEnd, ulStart + cb, __ATOMIC_RELEASE);
}

size_t SpewLogTail_Copy(char* pOut, size_t cbOut) {
  const uint64_t ulEnd = __atomic_load_n(&s_ulEnd, __ATOMIC_ACQUIRE);
  uint64_t ulStart = ulEnd > SPEW_LOG_TAIL_BYTES ? ulEnd - SPEW_LOG_TAIL_BYTES : 0;
  const bool bWrapped = ulStart > 0;
  if (ulEnd - ulStart > cbOut) ulStart = ulEnd - cbOut;
  size_t cb = 0;
  for (uint64_t ul = ulStart; ul < ulEnd; ++ul) pOut[cb++] = s_achRing[ul & kMask];
  // Bytes that an append begun meanwhile may have overwritten are dropped.
  PLINTH_SEQLOCK_FENCE(__ATOMIC_ACQUIRE);
  const uint64_t ulWriting = __atomic_load_n(&s_ulWriting, __ATOMIC_RELAXED);
  uint64_t ulSafe = ulWriting > SPEW_LOG_TAIL_BYTES ? ulWriting - SPEW_LOG_TAIL_BYTES : 0;
  size_t iFirst = 0;
  if (ulSafe > ulStart) iFirst = ulSafe - ulStart < cb ? static_cast<size_t>(ulSafe - ulStart) : cb;
  if (bWrapped || iFirst) {  // begin with a whole line
    size_t i = iFirst;
    while (i < cb && pOut[i] != '\n') ++i;
    iFirst = i < cb ? i + 1 : cb;
  }
  if (iFirst) memmove(pOut, pOut + iFirst, cb - iFirst);
  return cb - iFirst;
}
