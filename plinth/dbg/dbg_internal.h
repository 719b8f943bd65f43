// dbg_internal.h - INTERNAL: for plinth/dbg/ and the folders above it (and white-box tests); never installed.
//
// Internals of the spew group table for white-box tests and fuzzers, and the
// capture the assertion entry uses.
#ifndef PLINTH_DBG_INTERNAL_H
#define PLINTH_DBG_INTERNAL_H

// Empties the group table: frees the record array and sets both default
// levels back to 0, as at load. Names returned by the enumeration before the
// call become invalid. Only for a single-threaded test process that uses no
// group from any other thread while it runs (the table has no lock).
void SpewGroups_ResetForTest();

struct CCallStackStorage;

// Appends to pStack at most nMaxFrames return addresses of the calling
// thread, starting with the frame whose return address is pFirstReturn (so
// that frame 0 is a chosen caller however many library frames lie between);
// when that address is not on the stack, starts after the caller of this
// function. The hash is recomputed. Never allocates.
void CallStack_CaptureFrom(CCallStackStorage* pStack, const void* pFirstReturn, int nMaxFrames);

#endif  // PLINTH_DBG_INTERNAL_H
