// base.h - BASE: for every folder of the library; never installed, never included by hosts.
//
// Shared internals of the library's sources: the assertion helper every source
// reports through (stem and line are passed as constants), the start-up hooks
// called in order from init.cpp.
#ifndef PLINTH_PRIVATE_H
#define PLINTH_PRIVATE_H

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include "base/base_sys.h"
#include "plinth/dbg.h"

// Reports "Assertion Failed: <expr>" against a fixed source stem and line when
// the condition is false, then evaluates to the condition.
#define PLINTH_ASSERT(cond, pszExprText, pszStem, nLine) \
  (__builtin_expect(!!(cond), 1)                         \
       ? true                                            \
       : (AssertMsgImplementation("Assertion Failed: " pszExprText, (pszStem), (nLine)), false))

// Relaxed loads and stores of plain process-wide flags and pointers that
// several threads read: no ordering, but no torn or racing access either.
namespace plinth {
template <class T>
inline T LoadRelaxed(const T& ref) {
  return __atomic_load_n(&ref, __ATOMIC_RELAXED);
}
template <class T>
inline void StoreRelaxed(T& ref, T value) {
  __atomic_store_n(&ref, value, __ATOMIC_RELAXED);
}
}  // namespace plinth

// The fence of a sequence lock: orders a sequence or position word against
// the plain bytes it guards. On x86-64 neither an acquire nor a release fence
// emits an instruction (stores are not reordered with stores, nor loads with
// loads); the fence only keeps the compiler from moving accesses across it.
// The race detector does not support thread fences, so its builds use the
// compiler-only fence, which is the same on this machine.
#if defined(__SANITIZE_THREAD__)
#define PLINTH_SEQLOCK_FENCE(order) __atomic_signal_fence(order)
#else
#define PLINTH_SEQLOCK_FENCE(order) __atomic_thread_fence(order)
#endif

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

// ---------------------------------------------------------------------------
// Start-up hooks, in the order init.cpp calls them (each defined by its
// subsystem's source). Nothing else in the library runs at load.
// ---------------------------------------------------------------------------
void PlinthInit_Allocator();                         // the standard allocator
void PlinthInit_SpewActivation();                    // fork handlers of the group table's lock
void PlinthInit_ProfilerRegistry();                  // registry, running count, profile slot
void PlinthInit_ClockSpeed();                        // clock-speed globals
void PlinthInit_SiteStats();                         // allocation-site lock and table
void PlinthInit_CrashHandlerGlobals();               // crash handler globals cleared
void PlinthInit_ElapsedBase();                       // monotonic base of elapsed readings
void PlinthInit_CommandLine(int argc, char** argv);  // argument count/vector
void PlinthInit_TestHarness();                       // harness state, test-failed flag
void PlinthInit_ThreadIdentity();                    // main thread id
void PlinthInit_CurrentThreadSlot();                 // thread class current-thread slot
void PlinthInit_AllocSwitches();                     // PLINTH_ALLOC_* from the environment
void PlinthInit_CrashCapture();                      // PLINTH_CRASH_DUMPS=1 arms crash capture

// Registers a teardown to run at process exit; exit handlers run in reverse
// order of registration.
void PlinthAtExit(void (*pfnTeardown)());

// ---------------------------------------------------------------------------
// Spew internals (dbg.cpp)
// ---------------------------------------------------------------------------
// Lowers the test-failed flag; only the test harness's start-up hook calls it.
void PlinthResetTestFailedFlag();

// The group check of IsSpewActive while at least one profile is running; the
// profiler's scope for the check belongs in this one function.
bool IsSpewActiveProfiled(const char* pszGroupName, int level);

#endif  // PLINTH_PRIVATE_H
