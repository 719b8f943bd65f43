// threadtools_process_internal.h - INTERNAL: for plinth/threadtools/ and the folders above it (and white-box
// tests); never installed.
//
// Internals of process control shared with its white-box tests: the parser
// of /proc/<pid>/stat lines, the builder of the shell command line, and the
// few platform calls that tests replace to reach timing and failure paths.
#ifndef PLINTH_THREADTOOLS_PROCESS_INTERNAL_H
#define PLINTH_THREADTOOLS_PROCESS_INTERNAL_H

#include <stddef.h>
#include <stdio.h>
#include <unistd.h>

#include "plinth/plinthbase.h"

// Parses a stat line strictly: the process id (decimal, equal to nPid) and a
// space; "(" and the command name up to the last ")" of the line, then a
// space; the state (one letter, either case: 't' is a tracing stop) and a
// space; the parent id
// (decimal) and a space, with any number of further spaces between fields.
// True with *pnParentPid set; false on any mismatch.
bool ThreadParseProcStatLine(const char* pszLine, uint32 nPid, uint32* pnParentPid);

// Builds the command line ThreadShellExecute hands to the shell: the launcher
// and a space (when the launcher is not empty), the file single-quoted (a
// quote inside written as '\''), then a space and the parameters (when not
// empty); launcher and parameters unchanged. False when a piece or the whole
// line (with its terminator) exceeds its limit or cbOut.
bool ThreadBuildShellCommand(const char* pszFile, const char* pszParameters, const char* pszLauncher,
                             char* pszOut, size_t cbOut);

// Calls tests may replace.
struct ThreadProcessOps {
  int (*pfnPause)(useconds_t usec);  // ThreadWaitForProcessExit's pauses
  char* (*pfnReadStatLine)(char* pszBuf, int cb, FILE* pFile, uint32 nPid);  // the read of a stat file
};
ThreadProcessOps& ThreadProcessOpsTable();

#endif  // PLINTH_THREADTOOLS_PROCESS_INTERNAL_H
