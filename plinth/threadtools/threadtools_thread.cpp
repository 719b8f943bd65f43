// threadtools_thread.cpp - simple threads and per-thread settings.
//
// A simple thread is a plain function on a new POSIX thread. Its start record
// (function, argument, id place) is allocated here and freed by the new
// thread before it calls the function. The settings functions are thin
// wrappers; priority and affinity are not applied on this platform.
#include "plinth/threadtools.h"

#include <pthread.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "threadtools/threadtools_crash_internal.h"
#include "base/base_sys.h"
#include "plinth/dbg.h"

namespace {

const char* const k_pszStem = "threadtools";

// The creator polls for the new thread's id this often, this many times.
const useconds_t k_usIdPollInterval = 100;
const int k_nIdPollCount = 100000;
// Line reported with the assertion of a thread whose id never arrived.
enum : unsigned { kLineIdWait = 2125 };

struct SimpleThreadStart_t {
  ThreadFunc_t pfnThread;
  void* pParam;
  ThreadId_t* pThreadId;  // null: nobody waits for the id
};

void* SimpleThreadTrampoline(void* pvStart) {
  ThreadCrashStacks_OnThreadStart();
  SimpleThreadStart_t* pStart = static_cast<SimpleThreadStart_t*>(pvStart);
  ThreadFunc_t pfnThread = pStart->pfnThread;
  void* pParam = pStart->pParam;
  ThreadId_t* pThreadId = pStart->pThreadId;
  free(pStart);
  if (pThreadId) __atomic_store_n(pThreadId, ThreadGetCurrentId(), __ATOMIC_RELEASE);
  // Widened without sign: 0xFFFFFFFF is the exit value 4294967295.
  return reinterpret_cast<void*>(static_cast<uintp>(pfnThread(pParam)));
}

// Creates the thread; 0 (and the record freed) when that fails.
ThreadHandle_t StartSimpleThread(ThreadFunc_t pfnThread, void* pParam, ThreadId_t* pThreadId) {
  SimpleThreadStart_t* pStart = static_cast<SimpleThreadStart_t*>(malloc(sizeof(SimpleThreadStart_t)));
  if (!pStart) return 0;
  pStart->pfnThread = pfnThread;
  pStart->pParam = pParam;
  pStart->pThreadId = pThreadId;
  pthread_t hThread;
  if (PlinthSys().pthread_create(&hThread, nullptr, SimpleThreadTrampoline, pStart) != 0) {
    free(pStart);
    return 0;
  }
  return hThread;
}

}  // namespace

namespace QuarlThreadTools {

ThreadHandle_t CreateSimpleThread(ThreadFunc_t pfnThread, void* pParam, uint32 /*stackSize*/) {
  return StartSimpleThread(pfnThread, pParam, nullptr);
}

ThreadHandle_t CreateSimpleThread(ThreadFunc_t pfnThread, void* pParam, ThreadId_t* pThreadId,
                                  uint32 /*stackSize*/) {
  if (!pThreadId) return StartSimpleThread(pfnThread, pParam, nullptr);
  __atomic_store_n(pThreadId, 0u, __ATOMIC_RELAXED);
  ThreadHandle_t hThread = StartSimpleThread(pfnThread, pParam, pThreadId);
  // A failed creation leaves the id at 0, so the wait below runs out and
  // reports, as a thread that never ran would.
  if (__atomic_load_n(pThreadId, __ATOMIC_ACQUIRE) != 0) return hThread;
  for (int i = 0; i < k_nIdPollCount; ++i) {
    usleep(k_usIdPollInterval);
    if (__atomic_load_n(pThreadId, __ATOMIC_ACQUIRE) != 0) return hThread;
  }
  AssertMsgImplementation("Probably deadlock or failure waiting for thread to initialize.", k_pszStem,
                          kLineIdWait);
  return 0;
}

}  // namespace QuarlThreadTools

bool ReleaseThreadHandle(ThreadHandle_t /*hThread*/) { return true; }

int ThreadGetPriority(ThreadHandle_t /*hThread*/) { return 0; }

bool ThreadSetPriority(ThreadHandle_t /*hThread*/, int /*priority*/) { return true; }

int ThreadSetBackgroundPriority(void) { return nice(10); }

bool ThreadTerminate(ThreadHandle_t hThread) {
  // 0 names no thread; the platform call would dereference it.
  if (hThread == 0) return false;
  return pthread_cancel(hThread) == 0;
}

void ThreadSetAffinity(ThreadHandle_t /*hThread*/, int /*nAffinityMask*/) {}

void ThreadSetDebugName(const char* pszName) {
  if (!pszName) return;
  // The kernel keeps 15 characters and the terminator.
  char szName[16];
  snprintf(szName, sizeof(szName), "%s", pszName);
  pthread_setname_np(pthread_self(), szName);
}
