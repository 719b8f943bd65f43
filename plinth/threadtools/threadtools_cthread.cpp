// threadtools_cthread.cpp - CThread: the start handshake, the thread entry
// (Init, the body under the crash guard, OnExit), stopping, joining and
// destruction, and the process-wide current-thread slot.
#include "plinth/threadtools.h"

#include <cxxabi.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "plinth/dbg.h"
#include "plinth/minidump.h"
#include "base/base.h"
#include "base/base_report.h"
#include "base/base_lazy.h"
#include "threadtools/threadtools_crash_internal.h"
#include "base/base_sys.h"

namespace {

const char kStem[] = "threadtools";

enum : unsigned {
  kLineAlreadyCreated = 2021,
  kLineCreateFailed = 2030,
  kLineCreateTimeout = 2041,
  kLineJoinSelf = 2052,
  kLineStopOther = 2063,
  kLineIllegalTermination = 2074,
  kLineDeleteFromThread = 2077,
};

const uint64 kMinStackBytes = 1024 * 1024;
const uint32 kStartTimeoutMs = 60000;
const uint32 kJoinPollMs = 50;
const uint64 kDestructorPollMs = 20;
const int kDestructorPolls = 50;
const uintp kPageBytes = 4096;

// The handshake between Start and the new thread. Both sides hold a
// reference: if Start gives up waiting, the event and the flag stay valid
// until the late thread has signalled.
struct StartHandshake {
  QuarlThreadTools::CThreadEvent event{false};
  bool bInitOk = false;
  int32 volatile nRefs = 2;

  void Drop() {
    if (ThreadInterlockedDecrement(&nRefs) == 0) delete this;
  }
};

// Handed from Start to ThreadProc, which frees it.
struct StartRecord {
  QuarlThreadTools::CThread* pThread;
  StartHandshake* pHandshake;
};

// ---------------------------------------------------------------------------
// The current-thread slot: built by the start-up hook (or on first use, when
// the hook did not run), torn down at exit.
// ---------------------------------------------------------------------------
struct CurrentThreadSlotTag {};

QuarlThreadTools::CThreadLocalBase* CurrentThreadSlot() {
  return CLazyStatic<QuarlThreadTools::CThreadLocalBase, CurrentThreadSlotTag>::Get();
}

void SetCurrentCThread(QuarlThreadTools::CThread* pThread) {
  if (QuarlThreadTools::CThreadLocalBase* pSlot = CurrentThreadSlot()) pSlot->Set(pThread);
}

// The fields the new thread writes while others may read them.
inline uint32 LoadU32(const uint32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void StoreU32(uint32* p, uint32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline int32 LoadI32(const int32* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void StoreI32(int32* p, int32 v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
static_assert(sizeof(pthread_t) == sizeof(unsigned long), "the handle is stored as one word");
inline pthread_t LoadHandle(const pthread_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void StoreHandle(pthread_t* p, pthread_t h) { __atomic_store_n(p, h, __ATOMIC_RELEASE); }

}  // namespace

void PlinthInit_CurrentThreadSlot() { (void)CurrentThreadSlot(); }

namespace QuarlThreadTools {

CThread::CThread()
    : m_threadHandle(0), m_kernelThreadId(0), m_exitCode(0), m_stackBase(nullptr), m_bCrashGuardFlag(false) {
  memset(m_nameText, 0, sizeof(m_nameText));
}

CThread::~CThread() {
  if (!BHasValidThreadID()) return;

  int nPolls = 0;
  while (LoadI32(&m_exitCode) == -1 && nPolls < kDestructorPolls) {
    ThreadSleep(kDestructorPollMs);
    ++nPolls;
  }
  if (LoadI32(&m_exitCode) == -1)
    PlinthReport(kStem, kLineIllegalTermination, "Illegal termination of worker thread '%s'", GetName());

  if (GetCurrentCThread() == this)
    AssertMsgImplementation("Deleting thread object from the thread, this is bad", kStem,
                            kLineDeleteFromThread);
  else
    Join(TT_INFINITE);

  if (const pthread_t hThread = LoadHandle(&m_threadHandle)) {
    ReleaseThreadHandle(hThread);
    StoreHandle(&m_threadHandle, 0);
  }
  StoreU32(&m_kernelThreadId, 0);
}

bool CThread::Init() { return true; }

void CThread::OnExit() {}

bool CThread::IsThreadRunning() const {
  const uint32 tid = LoadU32(&m_kernelThreadId);
  const pthread_t hThread = LoadHandle(&m_threadHandle);
  if (tid == 0 || hThread == 0) return false;
  // The handle answers the probe until it is joined, even after the thread
  // ended; the kernel id vanishes when the thread does.
  return pthread_kill(hThread, 0) == 0 && ThreadIsThreadRunning(tid);
}

CThread::ThreadProc_t CThread::GetThreadProc() { return ThreadProc; }

bool CThread::Start(uint64 nBytesStack) {
  if (IsAlive()) {
    AssertMsgImplementation("Tried to create a thread that has already been created!", kStem,
                            kLineAlreadyCreated);
    return false;
  }
  // A previous thread that ended but was never joined: collect it now, or
  // its resources would be lost with its handle.
  if (BHasValidThreadID()) Join(TT_INFINITE);

  StartHandshake* pHandshake = new StartHandshake;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr,
                            static_cast<size_t>(nBytesStack > kMinStackBytes ? nBytesStack : kMinStackBytes));

  StartRecord* pRecord = new StartRecord{this, pHandshake};
  pthread_t hThread = 0;
  const int rc = PlinthSys().pthread_create(&hThread, &attr, GetThreadProc(), pRecord);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete pRecord;
    delete pHandshake;  // no thread holds the other reference
    PlinthReport(kStem, kLineCreateFailed, "Failed to create thread (error 0x%x)", static_cast<unsigned>(rc));
    return false;
  }

  StoreHandle(&m_threadHandle, hThread);
  const bool bSignalled = WaitForCreateComplete(&pHandshake->event);
  const bool bInitOk = bSignalled && pHandshake->bInitOk;
  pHandshake->Drop();
  if (!bInitOk) {
    Msg("Thread failed to initialize\n");
    // Nobody will join it now that its handle is forgotten.
    pthread_detach(hThread);
    StoreHandle(&m_threadHandle, 0);
    StoreU32(&m_kernelThreadId, 0);
    return false;
  }
  return BHasValidThreadID();
}

const char* CThread::GetName() {
  if (m_nameText[0] == '\0') {
    // At most 30 characters.
    snprintf(m_nameText, 31, "Thread(0x%p/0x%p/0x%x)", static_cast<void*>(this),
             reinterpret_cast<void*>(LoadHandle(&m_threadHandle)), LoadU32(&m_kernelThreadId));
  }
  return m_nameText;
}

void CThread::SetName(const char* pszName) {
  if (pszName == nullptr) pszName = "";
  strncpy(m_nameText, pszName, sizeof(m_nameText) - 1);
  m_nameText[sizeof(m_nameText) - 1] = '\0';
}

bool CThread::BHasValidThreadID() const { return LoadU32(&m_kernelThreadId) != 0; }

bool CThread::IsAlive() const { return BHasValidThreadID() && IsThreadRunning(); }

int CThread::GetResult() const { return LoadI32(&m_exitCode); }

int CThread::GetPriority() const { return ThreadGetPriority(LoadHandle(&m_threadHandle)); }

bool CThread::SetPriority(int nPriority) { return ThreadSetPriority(LoadHandle(&m_threadHandle), nPriority); }

bool CThread::Suspend() { return true; }

bool CThread::Resume() { return true; }

bool CThread::Terminate(int /*nExitCode*/) {
  const pthread_t hThread = LoadHandle(&m_threadHandle);
  if (hThread) {
    ThreadTerminate(hThread);
    // The object forgets the thread; let its resources go when it ends.
    pthread_detach(hThread);
  }
  StoreHandle(&m_threadHandle, 0);
  StoreU32(&m_kernelThreadId, 0);
  return true;
}

bool CThread::Join(uint32 nTimeoutMs) {
  if (!BHasValidThreadID()) return true;
  if (GetCurrentCThread() == this)
    AssertMsgImplementation("Thread cannot be joined with self", kStem, kLineJoinSelf);

  if (nTimeoutMs != TT_INFINITE) {
    uint32 nRemaining = nTimeoutMs;
    while (IsThreadRunning()) {
      const uint32 nSlice = nRemaining < kJoinPollMs ? nRemaining : kJoinPollMs;
      ThreadSleep(nSlice);
      nRemaining -= nSlice;
      if (nRemaining == 0 && IsThreadRunning()) return false;
    }
  }

  const int rc = pthread_join(LoadHandle(&m_threadHandle), nullptr);
  StoreHandle(&m_threadHandle, 0);
  StoreU32(&m_kernelThreadId, 0);
  return rc == 0;
}

void CThread::Stop(int nExitCode) {
  if (!IsAlive()) return;
  if (ThreadGetCurrentId() == LoadU32(&m_kernelThreadId)) {
    StoreI32(&m_exitCode, nExitCode);
    OnExit();
    SetCurrentCThread(nullptr);
    throw nExitCode;  // caught in ThreadProc, which ends the thread
  }
  AssertMsgImplementation("Only thread can stop self: Use a higher-level protocol", kStem, kLineStopOther);
}

CThread* CThread::GetCurrentCThread() {
  CThreadLocalBase* pSlot = CurrentThreadSlot();
  return pSlot ? static_cast<CThread*>(pSlot->Get()) : nullptr;
}

void CThread::Yield() { sched_yield(); }

void CThread::Sleep(uint32 nMilliseconds) { usleep(static_cast<useconds_t>(nMilliseconds * 1000u)); }

bool CThread::WaitForCreateComplete(CThreadEvent* pEvent) {
  if (!pEvent->Wait(kStartTimeoutMs)) {
    AssertMsgImplementation("Probably deadlock or failure waiting for thread to initialize.", kStem,
                            kLineCreateTimeout);
    return false;
  }
  return true;
}

void* CThread::ThreadProc(void* pvStartRecord) {
  ThreadCrashStacks_OnThreadStart();
  StartRecord* pRecord = static_cast<StartRecord*>(pvStartRecord);
  CThread* pThis = pRecord->pThread;
  StartHandshake* pHandshake = pRecord->pHandshake;

  if (pThis->m_nameText[0] != '\0') ThreadSetDebugName(pThis->m_nameText);
  // Start stores the same handle once creation returns; the thread may need
  // it sooner (a Join or IsThreadRunning from Init or the body).
  StoreHandle(&pThis->m_threadHandle, pthread_self());
  StoreU32(&pThis->m_kernelThreadId, ThreadGetCurrentId());
  SetCurrentCThread(pThis);
  const uintp sp = reinterpret_cast<uintp>(__builtin_frame_address(0));
  pThis->m_stackBase = reinterpret_cast<void*>((sp + kPageBytes - 1) & ~(kPageBytes - 1));
  StoreI32(&pThis->m_exitCode, -1);
  pHandshake->bInitOk = false;

  bool bInitOk = false;
  try {
    bInitOk = pThis->Init();
  } catch (abi::__forced_unwind&) {
    // Cancelled during Init: release the creator and let the unwind go on.
    pHandshake->event.Set();
    pHandshake->Drop();
    delete pRecord;
    throw;
  } catch (...) {
    // A throwing Init fails the start; the exception would otherwise end
    // the whole process.
    bInitOk = false;
  }
  pHandshake->bInitOk = bInitOk;
  pHandshake->event.Set();
  pHandshake->Drop();

  int nExitValue = 0;
  if (bInitOk) {
    try {
      CatchAndWriteMiniDumpForVoidPtrFn(ThreadExceptionWrapper, pThis, pThis->m_bCrashGuardFlag);
      pThis->OnExit();
      SetCurrentCThread(nullptr);
      nExitValue = LoadI32(&pThis->m_exitCode);
    } catch (int) {
      // Stop() unwound the body; it already ran OnExit and cleared the slot.
      nExitValue = LoadI32(&pThis->m_exitCode);
    } catch (abi::__forced_unwind&) {
      // Cancelled (Terminate): free what is ours and let the unwind go on.
      delete pRecord;
      throw;
    }
  } else {
    SetCurrentCThread(nullptr);
  }

  delete pRecord;
  return reinterpret_cast<void*>(static_cast<intp>(nExitValue));
}

void CThread::ThreadExceptionWrapper(void* pvThread) {
  CThread* pThis = static_cast<CThread*>(pvThread);
  StoreI32(&pThis->m_exitCode, pThis->Run());
}

}  // namespace QuarlThreadTools
