// init.cpp - the library's start-up, in one place.
//
// Every process-wide object the library builds at load is built here, in this
// order, by one initialiser that runs before any other static constructor of
// the library (and so before host code). Teardowns registered with
// PlinthAtExit run at process exit in reverse order of registration.
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <sys/sem.h>

#include "private.h"

// Hooks a subsystem has not been linked with are skipped (weak references).
#define PLINTH_WEAK_HOOK(name) extern void name() __attribute__((weak));
PLINTH_WEAK_HOOK(PlinthInit_Allocator)
PLINTH_WEAK_HOOK(PlinthInit_ProfilerRegistry)
PLINTH_WEAK_HOOK(PlinthInit_ClockSpeed)
PLINTH_WEAK_HOOK(PlinthInit_SiteStats)
PLINTH_WEAK_HOOK(PlinthInit_CrashHandlerGlobals)
PLINTH_WEAK_HOOK(PlinthInit_ElapsedBase)
PLINTH_WEAK_HOOK(PlinthInit_TestHarness)
extern void PlinthInit_CommandLine(int, char**) __attribute__((weak));  // NOLINT(readability-redundant-declaration)
PLINTH_WEAK_HOOK(PlinthInit_CurrentThreadSlot)
#undef PLINTH_WEAK_HOOK

namespace {

inline void Run(void (*pfn)()) {
  if (pfn) pfn();
}

// glibc passes (argc, argv, envp) to the initialisers of a shared object.
__attribute__((constructor(101))) void PlinthStartUp(int argc, char** argv, char** /*envp*/) {
  Run(PlinthInit_Allocator);
  Run(PlinthInit_ProfilerRegistry);
  Run(PlinthInit_ClockSpeed);
  Run(PlinthInit_SiteStats);
  Run(PlinthInit_CrashHandlerGlobals);
  Run(PlinthInit_ElapsedBase);
  if (PlinthInit_CommandLine) PlinthInit_CommandLine(argc, argv);
  Run(PlinthInit_TestHarness);
  PlinthInit_ThreadIdentity();
  Run(PlinthInit_CurrentThreadSlot);
}

}  // namespace

void PlinthAtExit(void (*pfnTeardown)()) { atexit(pfnTeardown); }

PlinthSysTable& PlinthSys() {
  static PlinthSysTable s_table = {
      pthread_key_create, pthread_create, mmap, semget, dlopen, fopen, semctl, semop, nanosleep, sched_yield,
  };
  return s_table;
}
