// init.cpp - the library's start-up, in one place.
//
// Every process-wide object the library builds at load is built by one
// initialiser, PlinthStartUp, which calls each subsystem's hook in the order
// below (and so before host code runs). No other source has a load-time
// initialiser of its own (the startup_single_initialiser test checks that),
// and every hook is called directly, so a missing one fails the link rather
// than being skipped. Teardowns registered with PlinthAtExit run at process
// exit in reverse order of registration.
#include <stdlib.h>

#include "base/base.h"

namespace {

// glibc passes (argc, argv, envp) to the initialisers of a shared object.
__attribute__((constructor(101))) void PlinthStartUp(int argc, char** argv, char** /*envp*/) {
  PlinthInit_Allocator();
  PlinthInit_SpewActivation();
  PlinthInit_ProfilerRegistry();
  PlinthInit_ClockSpeed();
  PlinthInit_SiteStats();
  PlinthInit_CrashHandlerGlobals();
  PlinthInit_ElapsedBase();
  PlinthInit_CommandLine(argc, argv);
  PlinthInit_TestHarness();
  PlinthInit_ThreadIdentity();
  PlinthInit_CurrentThreadSlot();
  PlinthInit_AllocSwitches();
  PlinthInit_CrashCapture();
}

}  // namespace

void PlinthAtExit(void (*pfnTeardown)()) { atexit(pfnTeardown); }
