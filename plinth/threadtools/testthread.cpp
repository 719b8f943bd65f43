// testthread.cpp - the lock-step test-thread harness.
//
// One process-wide state. Lock use:
//   m_mutexToMain guards m_bFrameActive, m_bTestThreadRunning,
//     m_ulTestThreadID, m_ulMainThreadID, m_pfnTest and m_pTestArg;
//     m_condToMain wakes the main thread when m_bFrameActive turns false.
//   m_mutexToTest guards m_bTestThreadParked and m_bTerminateRequested;
//     m_condToTest wakes the test thread when it is released or told to end.
// Order: m_mutexToMain may be held while m_mutexToTest is taken, never the
// reverse. No assertion is reported while either is held.
#include "plinth/testthread.h"

#include <pthread.h>
#include <string.h>

#include "plinth/threadtools.h"
#include "base/base.h"
#include "threadtools/threadtools_crash_internal.h"
#include "base/base_sys.h"
#include "plinth/dbg.h"

namespace {

const char* const k_pszStem = "testthread";

// Lines reported with the harness's assertions.
enum : unsigned {
  kLineRunTestRunning = 60,
  kLineCreateFailed = 72,
  kLineEntryIdentity = 110,
  kLineFrameIdentity = 140,
  kLineYieldIdentity = 165,
  kLineTerminateIdentity = 190,
};

struct TestHarnessState {
  pthread_t m_ulTestThreadID;  // 0 when there is none
  pthread_mutex_t m_mutexToTest;
  pthread_cond_t m_condToTest;
  pthread_mutex_t m_mutexToMain;
  pthread_cond_t m_condToMain;
  bool m_bFrameActive;
  bool m_bTestThreadRunning;
  bool m_bTerminateRequested;
  bool m_bTestThreadParked;
  pthread_t m_ulMainThreadID;
  void* m_pTestArg;
  TestFunction_t m_pfnTest;
};

TestHarnessState g_harness = {0,
                              PTHREAD_MUTEX_INITIALIZER,
                              PTHREAD_COND_INITIALIZER,
                              PTHREAD_MUTEX_INITIALIZER,
                              PTHREAD_COND_INITIALIZER,
                              false,
                              false,
                              false,
                              false,
                              0,
                              nullptr,
                              nullptr};

class CHarnessLock {
 public:
  explicit CHarnessLock(pthread_mutex_t& m) : m_mutex(m) { pthread_mutex_lock(&m_mutex); }
  ~CHarnessLock() { pthread_mutex_unlock(&m_mutex); }
  CHarnessLock(const CHarnessLock&) = delete;
  CHarnessLock& operator=(const CHarnessLock&) = delete;

 private:
  pthread_mutex_t& m_mutex;
};

void CheckCallerIs(bool bTestThread, const char* pszExpr, unsigned int nLine) {
  pthread_t expected;
  {
    CHarnessLock lock(g_harness.m_mutexToMain);
    expected = bTestThread ? g_harness.m_ulTestThreadID : g_harness.m_ulMainThreadID;
  }
  if (!pthread_equal(pthread_self(), expected)) AssertMsgImplementation(pszExpr, k_pszStem, nLine);
}

void UnlockMutex(void* pvMutex) { pthread_mutex_unlock(static_cast<pthread_mutex_t*>(pvMutex)); }

// Test thread: ends the frame in progress and wakes the main thread.
void HandBackToMain() {
  CHarnessLock lock(g_harness.m_mutexToMain);
  g_harness.m_bFrameActive = false;
  pthread_cond_signal(&g_harness.m_condToMain);
}

// Test thread: parks until the main thread releases it for a frame. Ends
// the thread when an end is requested, before or during the wait. This wait
// is the only place where the thread can be cancelled.
void ParkUntilNextFrame() {
  pthread_mutex_lock(&g_harness.m_mutexToTest);
  bool bEnd = g_harness.m_bTerminateRequested;
  if (!bEnd) {
    g_harness.m_bTestThreadParked = true;
    pthread_cleanup_push(UnlockMutex, &g_harness.m_mutexToTest);
    while (g_harness.m_bTestThreadParked && !g_harness.m_bTerminateRequested) {
      int oldState;
      pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &oldState);
      pthread_cond_wait(&g_harness.m_condToTest, &g_harness.m_mutexToTest);
      pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
    }
    pthread_cleanup_pop(0);
    bEnd = g_harness.m_bTerminateRequested;
  }
  pthread_mutex_unlock(&g_harness.m_mutexToTest);
  // Whoever asked for the end (the exit handler) joins this thread.
  if (bEnd) pthread_exit(nullptr);
}

void* TestThreadEntry(void* /*pvHarness*/) {
  ThreadCrashStacks_OnThreadStart();
  int oldState;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState);
  // The creator stores our handle under m_mutexToMain before it lets go of
  // it, so this check cannot run ahead of the store. A handle already back
  // at 0 means Test_TerminateThread or the exit handler took this thread
  // over before it ran: it is not a wrong thread, it is to end, and they
  // join it.
  pthread_t self;
  {
    CHarnessLock lock(g_harness.m_mutexToMain);
    self = g_harness.m_ulTestThreadID;
  }
  if (self == 0) pthread_exit(nullptr);
  if (!pthread_equal(pthread_self(), self))
    AssertMsgImplementation("Assertion Failed: pthread_self() == m_ulTestThreadID", k_pszStem,
                            kLineEntryIdentity);
  HandBackToMain();
  ParkUntilNextFrame();

  TestFunction_t pfnTest;
  void* pArg;
  {
    CHarnessLock lock(g_harness.m_mutexToMain);
    pfnTest = g_harness.m_pfnTest;
    pArg = g_harness.m_pTestArg;
  }
  if (pfnTest) pfnTest(pArg);

  bool bDetach;
  {
    CHarnessLock lock(g_harness.m_mutexToMain);
    // Still ours unless Test_TerminateThread or the exit handler took the
    // handle over, in which case they join us.
    bDetach = g_harness.m_ulTestThreadID != 0 && pthread_equal(g_harness.m_ulTestThreadID, pthread_self());
    if (bDetach) {
      g_harness.m_ulTestThreadID = 0;
      g_harness.m_bTestThreadRunning = false;
      {
        CHarnessLock lockTest(g_harness.m_mutexToTest);
        g_harness.m_bTerminateRequested = false;
      }
    }
    g_harness.m_bFrameActive = false;
    pthread_cond_signal(&g_harness.m_condToMain);
  }
  if (bDetach) pthread_detach(pthread_self());
  return nullptr;
}

void TestHarnessAtExit() {
  pthread_t hThread;
  {
    CHarnessLock lock(g_harness.m_mutexToMain);
    if (!g_harness.m_bTestThreadRunning || g_harness.m_ulTestThreadID == 0) return;
    hThread = g_harness.m_ulTestThreadID;
    g_harness.m_ulTestThreadID = 0;  // ours to join now
    g_harness.m_bTestThreadRunning = false;
    g_harness.m_bFrameActive = false;
    CHarnessLock lockTest(g_harness.m_mutexToTest);
    g_harness.m_bTerminateRequested = true;
    pthread_cond_signal(&g_harness.m_condToTest);
  }
  if (!pthread_equal(hThread, pthread_self())) pthread_join(hThread, nullptr);
}

}  // namespace

void PlinthInit_TestHarness() {
  g_harness.m_ulTestThreadID = 0;
  g_harness.m_bFrameActive = false;
  g_harness.m_bTestThreadRunning = false;
  g_harness.m_bTerminateRequested = false;
  g_harness.m_bTestThreadParked = false;
  g_harness.m_ulMainThreadID = pthread_self();
  PlinthResetTestFailedFlag();
  PlinthAtExit(TestHarnessAtExit);
}

void Test_RunTest(TestFunction_t pfnTest, void* pArg) {
  bool bWasRunning;
  int ret = 0;
  {
    CHarnessLock lock(g_harness.m_mutexToMain);
    g_harness.m_ulMainThreadID = pthread_self();
    bWasRunning = g_harness.m_bTestThreadRunning;
    g_harness.m_pfnTest = pfnTest;
    g_harness.m_pTestArg = pArg;
    if (!bWasRunning) {
      g_harness.m_bTestThreadRunning = true;
      g_harness.m_bFrameActive = false;
      {
        CHarnessLock lockTest(g_harness.m_mutexToTest);
        g_harness.m_bTestThreadParked = false;
        g_harness.m_bTerminateRequested = false;
      }
      pthread_t hThread;
      ret = PlinthSys().pthread_create(&hThread, nullptr, TestThreadEntry, &g_harness);
      if (ret == 0) g_harness.m_ulTestThreadID = hThread;
    }
  }
  if (bWasRunning) {
    AssertMsgImplementation("Assertion Failed: !m_bTestThreadRunning", k_pszStem, kLineRunTestRunning);
    return;
  }
  if (ret != 0) AssertMsgImplementation("Assertion Failed: ret == 0", k_pszStem, kLineCreateFailed);
}

void Test_RunFrame(void) {
  {
    CHarnessLock lock(g_harness.m_mutexToMain);
    if (!g_harness.m_bTestThreadRunning) return;
  }
  CheckCallerIs(false, "Assertion Failed: pthread_self() == m_ulMainThreadID", kLineFrameIdentity);

  CHarnessLock lock(g_harness.m_mutexToMain);
  {
    CHarnessLock lockTest(g_harness.m_mutexToTest);
    if (!g_harness.m_bTestThreadParked) return;  // not parked yet: nothing to run
    g_harness.m_bTestThreadParked = false;
    g_harness.m_bFrameActive = true;
    pthread_cond_signal(&g_harness.m_condToTest);
  }
  while (g_harness.m_bFrameActive) pthread_cond_wait(&g_harness.m_condToMain, &g_harness.m_mutexToMain);
}

void TestThread_Yield(void) {
  CheckCallerIs(true, "Assertion Failed: pthread_self() == m_ulTestThreadID", kLineYieldIdentity);
  HandBackToMain();
  ParkUntilNextFrame();
}

bool Test_IsActive(void) {
  CHarnessLock lock(g_harness.m_mutexToMain);
  return g_harness.m_bFrameActive;
}

bool Test_HasFinished(void) {
  CHarnessLock lock(g_harness.m_mutexToMain);
  return g_harness.m_bTestThreadRunning ? false : g_harness.m_bFrameActive;
}

void Test_TerminateThread(void) {
  CheckCallerIs(false, "Assertion Failed: pthread_self() == m_ulMainThreadID", kLineTerminateIdentity);
  pthread_t hThread;
  {
    CHarnessLock lock(g_harness.m_mutexToMain);
    hThread = g_harness.m_ulTestThreadID;
    if (hThread == 0) return;
    g_harness.m_ulTestThreadID = 0;  // ours to join now
    g_harness.m_bTestThreadRunning = false;
    CHarnessLock lockTest(g_harness.m_mutexToTest);
    g_harness.m_bTerminateRequested = false;
  }
  pthread_cancel(hThread);
  if (!pthread_equal(hThread, pthread_self())) pthread_join(hThread, nullptr);
}
