// testthread.h - the lock-step test-thread harness. Included by threadtools.h.
//
// Runs one test function on its own thread in strict alternation with the
// host's main loop: the test thread runs only while the main thread is inside
// Test_RunFrame, and hands control back by calling TestThread_Yield. A test
// written as straight-line code can so wait for frames of the host without
// blocking it, and the host's per-frame work never overlaps the test.
//
// The usual way in:
//     static int MyTest(void* pv) { DoStep1(); TestThread_Yield(); CheckStep1();
//                                   static_cast<Ctx*>(pv)->bDone = true; return 0; }
//     Test_RunTest(MyTest, &ctx);              // on the main thread
//     while (!ctx.bDone) { Test_RunFrame(); RunHostFrame(); }
// (The host keeps its own "done" flag: see Test_HasFinished.)
//
// How it hands over. Two mutex and condition-variable pairs: "to test" (the
// main thread releases the test thread for one frame) and "to main" (the test
// thread gives control back). Every flag is changed under its pair's mutex
// and every wait is a loop on its flag, so a wake-up sent before the other
// thread waits is never lost. The mutexes are built once, at load, so the
// queries below may be called from any thread at any time.
//
// Choices of this implementation:
//   - the test thread can be cancelled (Test_TerminateThread) only while it
//     waits for its next frame, never inside the library or the test
//     function, so a cancel cannot leave a lock held;
//   - Test_TerminateThread joins the cancelled thread (it is at, or on its
//     way to, that wait, so the join is prompt) so that a stale thread cannot
//     touch the next test's flags; a test thread that returns detaches
//     itself, so no thread is left unjoined;
//   - at process exit a parked test thread is woken to end at once, without
//     running more of the test function, and joined.
//
// The test-failed flag (Test_SetFailed, Test_HasFailed in dbg.h) is kept
// beside this state and is cleared at load with it.
#ifndef PLINTH_TESTTHREAD_H
#define PLINTH_TESTTHREAD_H

#include "plinth/plinthbase.h"

PLINTH_EXTERN_C_BEGIN

// A test function; its argument is the one given to Test_RunTest, its result
// is ignored.
typedef int (*TestFunction_t)(void* pArg);

// Starts pfnTest(pArg) on a new test thread, which parks until the first
// frame. Main thread only (the caller becomes the harness's main thread).
// While a test runs: reports "Assertion Failed: !m_bTestThreadRunning",
// replaces the stored function and argument, and starts nothing. If the
// thread cannot be created: "Assertion Failed: ret == 0", and the harness
// stays marked running (Test_TerminateThread does not clear that).
PLINTH_EXPORT void Test_RunTest(TestFunction_t pfnTest, void* pArg);

// Runs one frame: releases the parked test thread and returns when it yields
// or its function returns. Returns at once when no test runs or the test
// thread has not parked yet. Main thread only (else the assertion
// "Assertion Failed: pthread_self() == m_ulMainThreadID", and it goes on).
PLINTH_EXPORT void Test_RunFrame(void);

// Called by the test function: gives the frame back and returns at the next
// frame. Test thread only (else "Assertion Failed: pthread_self() ==
// m_ulTestThreadID", and it goes on).
PLINTH_EXPORT void TestThread_Yield(void);

// True while a frame is in progress. Any thread.
PLINTH_EXPORT bool Test_IsActive(void);

// False while a test runs; afterwards, whether a frame is in progress, which
// the ending test thread has cleared, so in practice it answers false then
// too. Kept for hosts that already call it; to learn that a test function
// has returned, have it set a flag of the host's own. Any thread.
PLINTH_EXPORT bool Test_HasFinished(void);

// Cancels the test thread between frames and returns the harness to idle;
// does nothing when there is no test thread. Main thread only (identity
// assertion as for Test_RunFrame).
PLINTH_EXPORT void Test_TerminateThread(void);

PLINTH_EXTERN_C_END

#endif  // PLINTH_TESTTHREAD_H
