// dbg_logtail_internal.h - PRIVATE to libplinth.so; may be included by
// higher folders (minidump). The log tail: the last bytes of spew output,
// kept for the crash dump.
#ifndef PLINTH_DBG_LOGTAIL_INTERNAL_H
#define PLINTH_DBG_LOGTAIL_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "plinth/threadtools.h"

// Bytes the ring keeps (a power of two).
#define SPEW_LOG_TAIL_BYTES (16 * 1024)

// The spew lock's cache line. Every message takes its range of the output
// stream under the spew lock, so the stream's end (every byte ever
// appended) shares the line of the lock's owner word and depth: reserving
// the range costs no extra line. The lock itself is built in
// m_spinLockStorage by the spew core; its fallback mutex runs into the next
// line, which only a waiter that has spun out touches.
struct alignas(64) SpewLockLine_t {
  uint64_t m_ulEnd;
  alignas(QuarlThreadTools::CThreadSpinLock) unsigned char m_spinLockStorage[sizeof(
      QuarlThreadTools::CThreadSpinLock)];
};
extern SpewLockLine_t g_spewLockLine;  // defined by the spew core (dbg.cpp)

// Appends a message as handed to the output function: cb is its length
// (strlen, taken by the caller before it locks). Called by the spew core
// with the spew lock held, so there is one writer at a time; costs one copy
// of the text, into a ring of the calling thread's (see dbg_logtail.cpp),
// and an 8-byte trailer.
void SpewLogTail_Append(const char* pszText, size_t cb);

// Copies the tail, the last SPEW_LOG_TAIL_BYTES of the output or fewer,
// oldest byte first, into pOut (at most cbOut bytes) and answers the count.
// When older output has been dropped (more was written than the window
// holds, or a thread's ring lost part of its share of the window: only when
// its messages average under 8 bytes), the copy starts after the first
// newline so that it begins with a whole line. Async-signal-safe and
// lock-free: it reads a consistent snapshot (bytes a writer may be
// overwriting at that moment are left out), also on a frozen copy of the
// process.
size_t SpewLogTail_Copy(char* pOut, size_t cbOut);

#endif  // PLINTH_DBG_LOGTAIL_INTERNAL_H
