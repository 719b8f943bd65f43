// dbg_logtail_internal.h - PRIVATE to libplinth.so; may be included by
// higher folders (minidump). The log tail: the last bytes of spew output,
// kept for the crash dump.
#ifndef PLINTH_DBG_LOGTAIL_INTERNAL_H
#define PLINTH_DBG_LOGTAIL_INTERNAL_H

#include <stddef.h>

// Bytes the ring keeps (a power of two).
#define SPEW_LOG_TAIL_BYTES (16 * 1024)

// Appends a message as handed to the output function. Called by the spew
// core with the spew lock held, so there is one writer at a time; costs one
// copy of the text.
void SpewLogTail_Append(const char* pszText);

// Copies the tail, oldest byte first, into pOut (at most cbOut bytes) and
// answers the count. When the ring has wrapped, the copy starts after the
// first newline so that it begins with a whole line. Async-signal-safe and
// lock-free: it reads a consistent snapshot (bytes a writer may be
// overwriting at that moment are left out), also on a frozen copy of the
// process.
size_t SpewLogTail_Copy(char* pOut, size_t cbOut);

#endif  // PLINTH_DBG_LOGTAIL_INTERNAL_H
