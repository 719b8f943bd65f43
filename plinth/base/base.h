// base.h - BASE: for every folder of the library; never installed, never included by hosts.
//
// What every folder shares: the start-up hooks called in order from init.cpp,
// and the registration of exit handlers. It includes nothing: each source
// includes the system headers and the other base/ headers it uses itself
// (base_assert.h, base_atomic.h, base_sys.h, ...).
#ifndef PLINTH_BASE_H
#define PLINTH_BASE_H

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

// Lowers the test-failed flag (dbg.cpp); only the test harness's start-up
// hook (threadtools) calls it.
void PlinthResetTestFailedFlag();

#endif  // PLINTH_BASE_H
