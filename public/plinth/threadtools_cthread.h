// threadtools_cthread.h - CThread, the base class of worker threads.
//
// Included by plinth/threadtools.h; include that header rather than this one.
//
// A host derives from CThread, supplies Run() (and optionally Init() and
// OnExit()), and calls Start(). Start creates a POSIX thread with at least
// 1 MiB of stack, runs Init() on the new thread while the creator waits (the
// start handshake), then runs Run() under the crash guard of the
// catch-and-write wrappers (minidump.h) and records its result:
//
//     class CWorker : public QuarlThreadTools::CThread {
//       int Run() override { ...; return 0; }
//     };
//     CWorker w; w.SetName("worker"); if (w.Start()) { ...; w.Join(); }
//
// The class has no lock: Start, Join, Terminate, Stop from outside and the
// destructor are meant for one controlling thread at a time. The destructor
// of an object whose thread still runs waits about a second, reports an
// assertion, then joins it; destroy the object from another thread than its
// own. An object may be started again once its thread has been joined.
//
// Choices of this implementation:
//   * IsThreadRunning() also probes the kernel thread id: the C library
//     answers a signal-0 probe of a handle successfully until the thread has
//     been joined, even after it ended, so the handle alone cannot tell.
//   * An exception thrown by Init() ends the start like Init() returning
//     false (Start prints "Thread failed to initialize\n" and answers false);
//     it is not let out of the thread, where it would end the whole process.
//     Exceptions thrown by Run() pass through the crash guard unchanged.
//   * Start on an object whose previous thread ended but was never joined
//     joins that thread first (it has ended, so this does not wait).
//   * When a start fails after the thread was created, the thread is detached
//     so that its resources are reclaimed when it ends, since the object no
//     longer keeps its handle.
#ifndef PLINTH_THREADTOOLS_CTHREAD_H
#define PLINTH_THREADTOOLS_CTHREAD_H

#include <pthread.h>

#include "plinth/threadtools.h"

namespace QuarlThreadTools {

class CThreadEvent;

class PLINTH_EXPORT CThread {
 public:
  // The entry function handed to the POSIX thread.
  typedef void* (*ThreadProc_t)(void* pv);

  // Not started: no handle, no id, result 0, empty name.
  CThread();
  // Without a valid thread id does nothing. Otherwise waits up to about one
  // second (20 ms polls) for the body to finish, reporting "Illegal
  // termination of worker thread '<name>'" if it has not; then joins the
  // thread without limit (from the thread itself: reports "Deleting thread
  // object from the thread, this is bad" and does not join).
  virtual ~CThread();

  // Runs on the new thread before Start returns; false aborts the start.
  virtual bool Init();
  // The thread body; its result becomes GetResult().
  virtual int Run() = 0;
  // Runs on the thread after the body (also after Stop).
  virtual void OnExit();
  // A valid id and the thread has not ended.
  virtual bool IsThreadRunning() const;
  // Returns ThreadProc.
  virtual ThreadProc_t GetThreadProc();

  // Starts the thread with max(nBytesStack, 1 MiB) of stack and waits up to
  // 60 s for Init. True when the thread runs and Init succeeded. Reports an
  // assertion and answers false on a live thread or when the thread cannot be
  // created; prints "Thread failed to initialize\n" when Init fails.
  bool Start(uint64 nBytesStack = 0);

  // The name; an unnamed object first gets "Thread(0x<obj>/0x<handle>/0x<id>)"
  // (at most 30 characters).
  const char* GetName();
  // Keeps at most 31 characters. A name set before Start becomes the kernel
  // thread name (its first 15 characters).
  void SetName(const char* pszName);

  bool BHasValidThreadID() const;
  // A valid id and IsThreadRunning().
  bool IsAlive() const;
  // The body's result (or Stop's code); -1 while the thread runs.
  int GetResult() const;
  // Always 0 / always true: priorities are not applied on this platform.
  int GetPriority() const;
  bool SetPriority(int nPriority);
  // Do nothing; true.
  bool Suspend();
  bool Resume();
  // Cancels the thread (POSIX cancellation) without its cleanup running;
  // forgets the handle and id; true.
  bool Terminate(int nExitCode = 0);
  // Waits for the thread to end and joins it. True when joined (or there was
  // no thread); false when the finite timeout ran out. A finite wait polls
  // every 50 ms at most. Reports "Thread cannot be joined with self" from the
  // thread itself.
  bool Join(uint32 nTimeoutMs = TT_INFINITE);
  // Ends the calling thread, which must be this object's: records nExitCode,
  // runs OnExit and unwinds the thread's stack (an int is thrown; do not
  // catch it in Run). From any other thread it reports "Only thread can stop
  // self: Use a higher-level protocol" and does nothing.
  void Stop(int nExitCode = 0);

  // The CThread the caller runs, or null.
  static CThread* GetCurrentCThread();
  static void Yield();
  static void Sleep(uint32 nMilliseconds);

 protected:
  // Waits up to 60 s for the start event.
  bool WaitForCreateComplete(CThreadEvent* pEvent);
  static void* ThreadProc(void* pvStartRecord);
  static void ThreadExceptionWrapper(void* pvThread);

  pthread_t m_threadHandle;  // 0 while no thread exists
  uint32 m_kernelThreadId;   // set by the thread itself; 0 = none
  int32 m_exitCode;          // -1 from start until the body returns
  char m_nameText[32];       // always terminated in its last byte
  void* m_stackBase;         // page boundary above the entry frames
  bool m_bCrashGuardFlag;    // handed to the crash guard; always false
};

}  // namespace QuarlThreadTools

#endif  // PLINTH_THREADTOOLS_CTHREAD_H
