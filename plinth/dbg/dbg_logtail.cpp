// dbg_logtail.cpp - the last spew output, kept for the crash dump
// (dbg_logtail_internal.h).
//
// The output is one stream of bytes in the order in which messages reached
// the output function. Each message takes the next range of it under the
// spew lock: the lock's line holds the stream's end (g_spewLockLine), so
// reserving costs no extra cache line. The bytes themselves go to one of
// kRings rings, the one of the writing thread, followed by a trailer that
// names the message's length and its end in the stream. A thread that keeps
// printing so writes only lines its own core holds; with one shared ring
// every message would first take the line the previous writer (another
// core) had just written, while every other thread waits for the lock.
//
// Every ring has one writer at a time (all appends run under the spew
// lock). Per ring, m_ulEnd counts every byte ever written to it and
// m_ulWriting is raised to the end of an append before its bytes are
// copied, m_ulEnd after: a reader trusts the bytes of [m_ulWriting - size,
// m_ulEnd) only. The stream's end is stored after the ring's, so every
// message that ends at or below the end a reader sees is complete in its
// ring.
//
// The reader walks every ring back from its end, trailer by trailer, and
// puts each message's bytes at their place in the stream's last
// SPEW_LOG_TAIL_BYTES. A ring that no longer holds all of its messages in
// that window (it wrapped, or a writer is overwriting its oldest bytes)
// moves the start of the copy past what it lost, so the copy is always one
// unbroken stretch of the stream.
#include "dbg/dbg_logtail_internal.h"

#include "base/base_atomic.h"

#include <stdint.h>
#include <string.h>

namespace {

// Rings: threads take them in turn, so up to kRings threads that print at
// the same time each write their own. A ring holds twice the window, so a
// thread keeps all of its part of the window while its messages average at
// least the trailer's 8 bytes.
const unsigned kRings = 16;
const uint64_t kRingBytes = 2 * SPEW_LOG_TAIL_BYTES;
const uint64_t kRingMask = kRingBytes - 1;
const uint64_t kWindow = SPEW_LOG_TAIL_BYTES;
static_assert((kRingBytes & kRingMask) == 0, "the ring's size is a power of two");

// Trailer: the message's end in the stream (low 48 bits) above its length
// (16 bits; a message is at most SPEW_LOG_TAIL_BYTES long).
const size_t kTrailerBytes = 8;
const int kLengthBits = 16;
const uint64_t kStreamEndMask = (uint64_t{1} << 48) - 1;
static_assert(SPEW_LOG_TAIL_BYTES < (1 << kLengthBits), "a length fits the trailer");

struct alignas(64) TailRing {
  uint64_t m_ulEnd;
  uint64_t m_ulWriting;
  alignas(64) char m_ach[kRingBytes];
};

TailRing s_rgRings[kRings];
unsigned s_nNextRing = 0;

// The calling thread's ring plus one; 0 until its first message.
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_nRingPlusOne = 0;

uint64_t& StreamEnd() { return g_spewLockLine.m_ulEnd; }

void RingWrite(TailRing& ring, uint64_t ulAt, const void* pv, size_t cb) {
  const char* pch = static_cast<const char*>(pv);
  const size_t iAt = static_cast<size_t>(ulAt & kRingMask);
  const size_t cbFirst = cb < kRingBytes - iAt ? cb : static_cast<size_t>(kRingBytes - iAt);
  memcpy(ring.m_ach + iAt, pch, cbFirst);
  if (cb > cbFirst) memcpy(ring.m_ach, pch + cbFirst, cb - cbFirst);
}

void RingRead(const TailRing& ring, uint64_t ulAt, void* pv, size_t cb) {
  char* pch = static_cast<char*>(pv);
  for (size_t i = 0; i < cb; ++i) pch[i] = ring.m_ach[(ulAt + i) & kRingMask];
}

// Lowest ring position whose bytes no append begun so far can have touched.
uint64_t TrustedFloor(const TailRing& ring) {
  PLINTH_SEQLOCK_FENCE(__ATOMIC_ACQUIRE);
  const uint64_t ulWriting = __atomic_load_n(&ring.m_ulWriting, __ATOMIC_RELAXED);
  return ulWriting > kRingBytes ? ulWriting - kRingBytes : 0;
}

// The full stream end of a trailer's low 48 bits, given an end near it.
uint64_t WidenStreamEnd(uint64_t ulLow, uint64_t ulNear) {
  const uint64_t ulDiff = (ulLow - ulNear) & kStreamEndMask;  // signed 48-bit difference
  const uint64_t ulHalf = uint64_t{1} << 47;
  return ulDiff < ulHalf ? ulNear + ulDiff : ulNear - ((kStreamEndMask + 1) - ulDiff);
}

// Copies one ring's messages in [ulFrom, ulTo) of the stream to their places
// in pOut (pOut[0] is stream position ulFrom). Answers the stream position
// below which this ring may have lost bytes (0 when it lost nothing there).
uint64_t CopyRing(const TailRing& ring, uint64_t ulFrom, uint64_t ulTo, char* pOut) {
  uint64_t ulPos = __atomic_load_n(&ring.m_ulEnd, __ATOMIC_ACQUIRE);
  if (ulPos == 0) return 0;
  uint64_t ulOldestSeen = ulTo;  // stream start of the oldest message met
  for (;;) {
    uint64_t ulFloor = TrustedFloor(ring);
    if (ulPos == 0) return 0;  // every message this ring ever held was seen
    if (ulPos < ulFloor + kTrailerBytes) return ulOldestSeen;
    uint64_t ulTrailer = 0;
    RingRead(ring, ulPos - kTrailerBytes, &ulTrailer, kTrailerBytes);
    if (ulPos - kTrailerBytes < TrustedFloor(ring)) return ulOldestSeen;
    const uint64_t cb = ulTrailer & ((uint64_t{1} << kLengthBits) - 1);
    const uint64_t ulEnd = WidenStreamEnd(ulTrailer >> kLengthBits, ulTo);
    if (cb > kWindow || ulEnd < cb) return ulTo;  // not a trailer: trust nothing
    const uint64_t ulStart = ulEnd - cb;
    if (ulStart < ulOldestSeen) ulOldestSeen = ulStart;
    const uint64_t ulRecord = ulPos - kTrailerBytes - cb;  // ring position of the text
    if (ulPos < kTrailerBytes + cb || ulRecord < ulFloor) return ulEnd > ulTo ? ulTo : ulEnd;
    if (ulEnd <= ulFrom) return 0;  // the rest is older than the window
    if (ulEnd <= ulTo) {
      // The part of the text inside the window.
      const uint64_t ulSkip = ulStart < ulFrom ? ulFrom - ulStart : 0;
      RingRead(ring, ulRecord + ulSkip, pOut + (ulStart + ulSkip - ulFrom), static_cast<size_t>(cb - ulSkip));
      if (ulRecord < TrustedFloor(ring)) return ulEnd;
    }
    ulPos = ulRecord;
  }
}

}  // namespace

void SpewLogTail_Append(const char* pszText, size_t cb) {
  if (!pszText) return;
  const char* pch = pszText;
  if (cb > SPEW_LOG_TAIL_BYTES) {  // only the last part can survive
    pch += cb - SPEW_LOG_TAIL_BYTES;
    cb = SPEW_LOG_TAIL_BYTES;
  }
  unsigned nRing = t_nRingPlusOne;
  if (__builtin_expect(nRing == 0, 0)) {
    nRing = __atomic_fetch_add(&s_nNextRing, 1u, __ATOMIC_RELAXED) % kRings + 1;
    t_nRingPlusOne = nRing;
  }
  TailRing& ring = s_rgRings[nRing - 1];
  const uint64_t ulStreamEnd = __atomic_load_n(&StreamEnd(), __ATOMIC_RELAXED) + cb;
  const uint64_t ulStart = __atomic_load_n(&ring.m_ulEnd, __ATOMIC_RELAXED);
  const uint64_t ulEnd = ulStart + cb + kTrailerBytes;
  const uint64_t ulTrailer = ((ulStreamEnd & kStreamEndMask) << kLengthBits) | cb;
  __atomic_store_n(&ring.m_ulWriting, ulEnd, __ATOMIC_RELAXED);
  PLINTH_SEQLOCK_FENCE(__ATOMIC_RELEASE);
  RingWrite(ring, ulStart, pch, cb);
  RingWrite(ring, ulStart + cb, &ulTrailer, kTrailerBytes);
  __atomic_store_n(&ring.m_ulEnd, ulEnd, __ATOMIC_RELEASE);
  __atomic_store_n(&StreamEnd(), ulStreamEnd, __ATOMIC_RELEASE);
}

namespace {

// Times a copy is taken again when writers overwrote part of it while it
// ran (see SpewLogTail_Copy).
const int kCopyAttempts = 8;

// One copy of the tail; *pbOverwritten is set when bytes of the window were
// lost and the stream moved on while the copy ran, so that a fresh copy may
// keep more.
size_t CopyOnce(char* pOut, size_t cbOut, bool* pbOverwritten) {
  const uint64_t ulTo = __atomic_load_n(&StreamEnd(), __ATOMIC_ACQUIRE);
  uint64_t ulFrom = ulTo > kWindow ? ulTo - kWindow : 0;
  const bool bWrapped = ulFrom > 0;
  if (ulTo - ulFrom > cbOut) ulFrom = ulTo - cbOut;
  uint64_t ulLost = 0;
  for (const TailRing& ring : s_rgRings) {
    const uint64_t ulRingLost = CopyRing(ring, ulFrom, ulTo, pOut);
    if (ulRingLost > ulLost) ulLost = ulRingLost;
  }
  size_t cb = static_cast<size_t>(ulTo - ulFrom);
  size_t iFirst = 0;
  if (ulLost > ulFrom) iFirst = ulLost - ulFrom < cb ? static_cast<size_t>(ulLost - ulFrom) : cb;
  if (bWrapped || iFirst) {  // begin with a whole line
    size_t i = iFirst;
    while (i < cb && pOut[i] != '\n') ++i;
    iFirst = i < cb ? i + 1 : cb;
  }
  *pbOverwritten = ulLost > ulFrom && __atomic_load_n(&StreamEnd(), __ATOMIC_ACQUIRE) != ulTo;
  if (iFirst) memmove(pOut, pOut + iFirst, cb - iFirst);
  return cb - iFirst;
}

}  // namespace

// A thread that keeps printing while the copy runs (a crash on one thread
// while others print, a copy preempted halfway) can overwrite its ring's
// part of the window before the copy has read it; that copy then starts
// after what it lost, at worst empty. It is taken again, from the stream's
// new end, a bounded number of times; a copy that lost nothing to writers,
// or lost bytes while the stream stood still (tiny messages), is final.
size_t SpewLogTail_Copy(char* pOut, size_t cbOut) {
  size_t cb = 0;
  for (int i = 0; i < kCopyAttempts; ++i) {
    bool bOverwritten = false;
    cb = CopyOnce(pOut, cbOut, &bOverwritten);
    if (!bOverwritten) break;
  }
  return cb;
}
