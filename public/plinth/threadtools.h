// threadtools.h - atomics, thread identity, light locks and thread-local slots,
// plus (through the headers included at the end) events, semaphores, mutexes
// shared between processes, the reader/writer lock, the thread class, the
// lock-free list and queue, process control and the test-thread harness.
//
// The usual way in:
//     QuarlThreadTools::CThreadSpinLock lock;     // recursive, spins then blocks
//     lock.LockForCurrentThread(); ... lock.Unlock();
//     QuarlThreadTools::CThreadMutex mtx;          // recursive POSIX mutex
//     ThreadInterlockedIncrement(&counter);        // full-barrier atomics
//
// Prefer CThreadMutex unless the critical section is a handful of
// instructions: CThreadSpinLock busy-waits for up to 1000 pauses before it
// blocks on its fallback mutex.
#ifndef PLINTH_THREADTOOLS_H
#define PLINTH_THREADTOOLS_H

#include <pthread.h>

#include "plinth/plinthbase.h"

typedef uint32 ThreadId_t;
typedef pthread_t ThreadHandle_t;
typedef uint64 ThreadRunningRef_t;

// Timeouts are unsigned 32-bit milliseconds; this value waits without limit.
// Defined here, before the headers included at the end, so that each of them
// may use it whichever is included first.
#ifndef TT_INFINITE
#define TT_INFINITE 0xFFFFFFFFu
#endif

// A 16-byte word for the double-width compare-and-exchange.
typedef unsigned __int128 int128;

// ---------------------------------------------------------------------------
// Interlocked operations (full barriers), thread identity, waits
// ---------------------------------------------------------------------------
PLINTH_EXTERN_C_BEGIN

PLINTH_EXPORT int64 ThreadInterlockedIncrement(int32 volatile* p);
PLINTH_EXPORT int64 ThreadInterlockedDecrement(int32 volatile* p);
PLINTH_EXPORT int64 ThreadInterlockedExchange(int32 volatile* p, int32 value);
PLINTH_EXPORT int64 ThreadInterlockedExchangeAdd(int32 volatile* p, int32 addend);
PLINTH_EXPORT int64 ThreadInterlockedCompareExchange(int32 volatile* p, int32 value, int32 comperand);
PLINTH_EXPORT bool ThreadInterlockedAssignIf(int32 volatile* p, int32 value, int32 comperand);
PLINTH_EXPORT void* ThreadInterlockedExchangePointer(void* volatile* p, void* value);
PLINTH_EXPORT void* ThreadInterlockedCompareExchangePointer(void* volatile* p, void* value, void* comperand);
PLINTH_EXPORT bool ThreadInterlockedAssignPointerIf(void* volatile* p, void* value, void* comperand);
// The 64-bit increment and decrement return the value *before* the operation.
PLINTH_EXPORT int64 ThreadInterlockedIncrement64(int64 volatile* p);
PLINTH_EXPORT int64 ThreadInterlockedDecrement64(int64 volatile* p);
PLINTH_EXPORT int64 ThreadInterlockedExchangeAdd64(int64 volatile* p, int64 addend);
PLINTH_EXPORT int64 ThreadInterlockedExchange64(int64 volatile* p, int64 value);
PLINTH_EXPORT int64 ThreadInterlockedCompareExchange64(int64 volatile* p, int64 value, int64 comperand);
PLINTH_EXPORT bool ThreadInterlockedAssignIf64(int64 volatile* p, int64 value, int64 comperand);

// One-time gate: 0 = not initialised, -1 = being initialised, 1 = done.
// Returns true to exactly one caller, which initialises and stores 1.
PLINTH_EXPORT bool ThreadImplOneTimeInit(int32 volatile* pWord);

PLINTH_EXPORT void ThreadSleep(uint64 msec);
PLINTH_EXPORT int ThreadMicroSleepPOSIX(uint64 usec);
PLINTH_EXPORT void ThreadSpinWaitForValue(int32 volatile* pWord, int32 value);

// Thread identity. The id is the kernel thread id (gettid), cached per thread
// and corrected in a child after fork.
PLINTH_EXPORT ThreadId_t ThreadGetCurrentId(void);
PLINTH_EXPORT ThreadHandle_t ThreadGetCurrentHandle(void);
PLINTH_EXPORT ThreadRunningRef_t ThreadGetCurrentRunningRef(void);
PLINTH_EXPORT bool ThreadIsThreadRunning(ThreadRunningRef_t ref);
PLINTH_EXPORT bool ThreadInMainThread(void);
PLINTH_EXPORT void DeclareCurrentThreadIsMainThread(void);

PLINTH_EXTERN_C_END

// The 128-bit compare-and-exchange takes its value and comperand by reference,
// so it has C++ linkage.
PLINTH_EXPORT bool ThreadInterlockedAssignIf128(int128 volatile* p, const int128& value,
                                                const int128& comperand);

namespace QuarlThreadTools {

namespace detail {
// Inline pieces the public classes need; not for callers.
inline void Pause() { __builtin_ia32_pause(); }
inline bool CasU32(uint32 volatile* p, uint32 expected, uint32 desired) {
  return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
// A plain load of a word other threads change atomically (a mov on x86-64;
// spelled as an atomic so race detectors see what it is).
inline uint32 LoadU32(uint32 volatile const* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
// One attempt at a spin lock word: already ours (only we can have stored our
// own id), or free and taken by one compare-and-set.
inline bool TryOwn(uint32 volatile* pOwner, uint32 threadId) {
  return LoadU32(pOwner) == threadId || CasU32(pOwner, 0, threadId);
}
// The same attempt for a waiter: the compare-and-set is tried only when the
// word reads free, so spinning waiters do not keep stealing the cache line
// from the owner.
inline bool TryOwnPolite(uint32 volatile* pOwner, uint32 threadId) {
  uint32 owner = LoadU32(pOwner);
  return owner == threadId || (owner == 0 && CasU32(pOwner, 0, threadId));
}
}  // namespace detail

// ---------------------------------------------------------------------------
// CThreadMutex: recursive POSIX mutex
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CThreadMutex {
 public:
  CThreadMutex();
  ~CThreadMutex();
  CThreadMutex(const CThreadMutex&) = delete;
  CThreadMutex& operator=(const CThreadMutex&) = delete;

  void Lock() { pthread_mutex_lock(&m_pthreadMutex); }
  void Unlock() { pthread_mutex_unlock(&m_pthreadMutex); }
  bool TryLock() { return pthread_mutex_trylock(&m_pthreadMutex) == 0; }

 private:
  pthread_mutex_t m_pthreadMutex;
  pthread_mutexattr_t m_pthreadAttr;
};

// ---------------------------------------------------------------------------
// CThreadSpinLock: recursive lock owned by a thread id; spins 1000 pauses,
// then waits on its fallback mutex. Fast path inline; Lock is the slow path.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CThreadSpinLock {
 public:
  CThreadSpinLock() : m_ownerThreadId(0), m_recursionCount(0) {}
  ~CThreadSpinLock() {}
  CThreadSpinLock(const CThreadSpinLock&) = delete;
  CThreadSpinLock& operator=(const CThreadSpinLock&) = delete;

  bool TryLock(ThreadId_t threadId) volatile {
    if (detail::TryOwn(&m_ownerThreadId, threadId)) {
      ++const_cast<CThreadSpinLock*>(this)->m_recursionCount;
      return true;
    }
    return false;
  }

  // Slow path: returns when threadId holds the lock, depth already counted.
  void Lock(ThreadId_t threadId) volatile;

  void LockForCurrentThread() volatile {
    ThreadId_t id = ThreadGetCurrentId();
    if (!TryLock(id)) {
      detail::Pause();
      Lock(id);
    }
  }
  bool TryLockForCurrentThread() volatile { return TryLock(ThreadGetCurrentId()); }

  void Unlock() volatile {
    CThreadSpinLock* self = const_cast<CThreadSpinLock*>(this);
    if (--self->m_recursionCount == 0) __atomic_exchange_n(&m_ownerThreadId, 0u, __ATOMIC_SEQ_CST);
  }

  ThreadId_t GetOwnerId() const volatile { return detail::LoadU32(&m_ownerThreadId); }
  int32 GetDepth() const volatile { return m_recursionCount; }

 private:
  uint32 volatile m_ownerThreadId;
  int32 m_recursionCount;
  CThreadMutex m_fallbackMutex;
};

// RAII holder for either lock kind.
template <class TLock>
class CAutoLockT {
 public:
  explicit CAutoLockT(TLock& lock) : m_lock(lock) { Acquire(lock); }
  ~CAutoLockT() { m_lock.Unlock(); }
  CAutoLockT(const CAutoLockT&) = delete;
  CAutoLockT& operator=(const CAutoLockT&) = delete;

 private:
  static void Acquire(CThreadMutex& l) { l.Lock(); }
  static void Acquire(CThreadSpinLock& l) { l.LockForCurrentThread(); }
  TLock& m_lock;
};

// ---------------------------------------------------------------------------
// CThreadLocalBase: one POSIX thread-specific slot holding a pointer per thread
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CThreadLocalBase {
 public:
  CThreadLocalBase();
  ~CThreadLocalBase();
  CThreadLocalBase(const CThreadLocalBase&) = delete;
  CThreadLocalBase& operator=(const CThreadLocalBase&) = delete;

  void* Get() const;
  void Set(void* pValue);

 private:
  pthread_key_t m_key;
};

// Typed wrappers over a slot: a pointer, or an integer stored pointer-sized
// (a slot never written in a thread reads as 0).
template <class T>
class CThreadLocalPtr : public CThreadLocalBase {
 public:
  T* Get() const { return static_cast<T*>(CThreadLocalBase::Get()); }
  void Set(T* p) { CThreadLocalBase::Set(p); }
};

template <class T = int>
class CThreadLocalInt : public CThreadLocalBase {
 public:
  T Get() const { return static_cast<T>(reinterpret_cast<intp>(CThreadLocalBase::Get())); }
  void Set(T v) { CThreadLocalBase::Set(reinterpret_cast<void*>(static_cast<intp>(v))); }
};

}  // namespace QuarlThreadTools

// Events, semaphores, full mutexes, named semaphore sets, reader/writer lock.
#if __has_include("plinth/threadtools_sync.h")
#include "plinth/threadtools_sync.h"
#endif
// Simple threads, the thread class, process control.
#if __has_include("plinth/threadtools_thread.h")
#include "plinth/threadtools_thread.h"
#endif
// The thread class.
#if __has_include("plinth/threadtools_cthread.h")
#include "plinth/threadtools_cthread.h"
#endif
// Lock-free list and queue.
#if __has_include("plinth/threadtools_tslist.h")
#include "plinth/threadtools_tslist.h"
#endif
// Test-thread harness.
#if __has_include("plinth/testthread.h")
#include "plinth/testthread.h"
#endif

#endif  // PLINTH_THREADTOOLS_H
