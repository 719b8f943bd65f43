// minidump_internal.h - INTERNAL: for plinth/minidump/ and the folders above it (and white-box tests); never
// installed.
//
// What crash reporting offers the rest of the library: the written-minidump
// set, which the assertion entry (dbg/, an upward include on the list in
// plinth/README.md) checks and fills, and the module's factory, which the
// validator's self-check reaches.
#ifndef PLINTH_MINIDUMP_INTERNAL_H
#define PLINTH_MINIDUMP_INTERNAL_H

#include <time.h>

#include "crashhandler_iface.h"
#include "plinth/plinthbase.h"

// ---------------------------------------------------------------------------
// Written-minidump set (minidump_written.cpp). One entry per assertion site that
// asked for a minidump, ordered by line, then by the file pointer's address
// (the text of the name plays no part). Built on first use, destroyed at
// process exit; only grows. Read and changed only under the minidump lock.
// ---------------------------------------------------------------------------
struct WrittenMiniDumpEntry_t {
  const char* m_pszFile;  // not owned
  uint32 m_unLine;        // flags cleared
  time_t m_tWhen;         // when the entry was added
};

// Builds the set if nobody has yet (thread-safe). False once it has been
// destroyed at process exit.
bool WrittenMiniDumps_Ensure();
// Adds the site with the current time; false when it was already there (or
// the set is gone).
bool WrittenMiniDumps_Insert(const char* pszFile, uint32 unLine);
// Calls pfn for every entry in set order.
void WrittenMiniDumps_ForEach(void (*pfn)(const WrittenMiniDumpEntry_t& entry, void* pvCtx), void* pvCtx);

// Whether the site is in the set; true once the set is gone at exit (every
// site then counts as done).
bool WrittenMiniDumps_Contains(const char* pszFile, uint32 unLine);

// Whether failed assertions write dumps (PLINTH_ASSERT_DUMPS is not "0"),
// asked by the assertion entry.
bool MiniDump_AssertDumpsEnabled();

// The crash handler module's factory once a binding found it, or null; never
// binds (minidump_handler.cpp).
CreateInterfaceFn CrashHandler_Factory();

#endif  // PLINTH_MINIDUMP_INTERNAL_H
