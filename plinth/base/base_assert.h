// base_assert.h - BASE: for every folder of the library; never installed, never included by hosts.
//
// The assertion helper the library's sources report through (stem and line
// are passed as constants), and the two ways a failure stops the process: a
// breakpoint trap for an attached debugger and an immediate exit.
#ifndef PLINTH_BASE_ASSERT_H
#define PLINTH_BASE_ASSERT_H

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "plinth/dbg.h"

// Reports "Assertion Failed: <expr>" against a fixed source stem and line when
// the condition is false, then evaluates to the condition.
#define PLINTH_ASSERT(cond, pszExprText, pszStem, nLine) \
  (__builtin_expect(!!(cond), 1)                         \
       ? true                                            \
       : (AssertMsgImplementation("Assertion Failed: " pszExprText, (pszStem), (nLine)), false))

// Ends the process at once with the given status, without exit handlers.
// Standard output is flushed first so the message that ended the process is
// not lost when it is a pipe or a file.
[[noreturn]] inline void PlinthExitProcess(int status) {
  fflush(stdout);
  _exit(status);
}

// Stops in an attached debugger; without one (SIGTRAP ignored) the process
// simply goes on. Raising the signal, unlike an int3, is not forced fatal.
inline void PlinthBreakpointTrap() { raise(SIGTRAP); }

#endif  // PLINTH_BASE_ASSERT_H
