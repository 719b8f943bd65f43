// dbg_internal.h - PRIVATE to libplinth.so; never installed.
//
// Internals of the spew group table for white-box tests and fuzzers.
#ifndef PLINTH_DBG_INTERNAL_H
#define PLINTH_DBG_INTERNAL_H

// Empties the group table: frees the record array and sets both default
// levels back to 0, as at load. Names returned by the enumeration before the
// call become invalid. Only for a single-threaded test process that uses no
// group from any other thread while it runs (the table has no lock).
void SpewGroups_ResetForTest();

#endif  // PLINTH_DBG_INTERNAL_H
