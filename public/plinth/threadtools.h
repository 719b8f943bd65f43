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
// instructions: CThreadSpinLock busy-waits for up to 1000 attempts (a few
// milliseconds of pauses under contention) before it blocks on its fallback
// mutex.
//
// Everything in this part is safe to call from any thread, takes no lock
// other than the one it is asked to take, never allocates and never reports
// an error. Consumers compile with -mcx16 (the installed CMake package and
// plinth.pc add it).
//
// Choices where the behaviour is open:
// - ThreadGetCurrentId caches the kernel id in a thread-local word (a gettid
//   system call costs more than a hundred nanoseconds); an at-fork handler
//   clears the cache in the child, whose thread has a new id.
// - ThreadIsThreadRunning answers false for 0 and for references above
//   0x7FFFFFFF (no kernel thread id is that large), without probing.
// - A CThreadLocalBase whose key could not be created reads null in every
//   thread, and its Set prints the "Bad thread local" notice.
#ifndef PLINTH_THREADTOOLS_H
#define PLINTH_THREADTOOLS_H

#include <pthread.h>

#include "plinth/plinthbase.h"

// Kernel thread id (gettid); 0 names no thread.
typedef uint32 ThreadId_t;
typedef pthread_t ThreadHandle_t;
// What ThreadIsThreadRunning tests: the thread's id, widened.
typedef uint64 ThreadRunningRef_t;

// Timeouts are unsigned 32-bit milliseconds; this value waits without limit.
// Defined here, before the headers included at the end, so that each of them
// may use it whichever is included first.
#ifndef TT_INFINITE
#define TT_INFINITE 0xFFFFFFFFu
#endif

// A 16-byte word for the double-width compare-and-exchange.
// __extension__ keeps -Wpedantic quiet in hosts; the type is the same.
__extension__ typedef unsigned __int128 int128;

// ---------------------------------------------------------------------------
// Interlocked operations
//
// Each is one sequentially consistent read-modify-write (a full barrier) on a
// naturally aligned word. The 32-bit forms return their 32-bit result widened
// to int64; arithmetic wraps (INT32_MAX + 1 is INT32_MIN). "Old" is the value
// before the operation, "new" the value after it.
// ---------------------------------------------------------------------------
PLINTH_EXTERN_C_BEGIN

// New value.
PLINTH_EXPORT int64 ThreadInterlockedIncrement(int32 volatile* p);
PLINTH_EXPORT int64 ThreadInterlockedDecrement(int32 volatile* p);
// Old value.
PLINTH_EXPORT int64 ThreadInterlockedExchange(int32 volatile* p, int32 value);
PLINTH_EXPORT int64 ThreadInterlockedExchangeAdd(int32 volatile* p, int32 addend);
// Old value; value is stored only if the old value equalled comperand.
PLINTH_EXPORT int64 ThreadInterlockedCompareExchange(int32 volatile* p, int32 value, int32 comperand);
// True if the word equalled comperand and now holds value.
PLINTH_EXPORT bool ThreadInterlockedAssignIf(int32 volatile* p, int32 value, int32 comperand);
// Pointer-sized forms: old value, old value, bool as above.
PLINTH_EXPORT void* ThreadInterlockedExchangePointer(void* volatile* p, void* value);
PLINTH_EXPORT void* ThreadInterlockedCompareExchangePointer(void* volatile* p, void* value, void* comperand);
PLINTH_EXPORT bool ThreadInterlockedAssignPointerIf(void* volatile* p, void* value, void* comperand);
// Unlike the 32-bit pair, the 64-bit increment and decrement return the OLD
// value (the value before the operation); add or subtract 1 for the new one.
PLINTH_EXPORT int64 ThreadInterlockedIncrement64(int64 volatile* p);
PLINTH_EXPORT int64 ThreadInterlockedDecrement64(int64 volatile* p);
// Old value (exchange-add, exchange, compare-exchange); bool for assign-if.
PLINTH_EXPORT int64 ThreadInterlockedExchangeAdd64(int64 volatile* p, int64 addend);
PLINTH_EXPORT int64 ThreadInterlockedExchange64(int64 volatile* p, int64 value);
PLINTH_EXPORT int64 ThreadInterlockedCompareExchange64(int64 volatile* p, int64 value, int64 comperand);
PLINTH_EXPORT bool ThreadInterlockedAssignIf64(int64 volatile* p, int64 value, int64 comperand);

// ---------------------------------------------------------------------------
// One-time initialisation and waits
// ---------------------------------------------------------------------------

// One-time gate on a word: 0 = not initialised, -1 = being initialised,
// 1 = done. Returns true to exactly one caller, which must initialise and
// then store 1 (with release ordering, e.g. ThreadInterlockedExchange);
// every other caller spin-waits (ThreadSpinWaitForValue) until the word is 1
// and returns false. A word that already holds 1 returns false at once.
PLINTH_EXPORT bool ThreadImplOneTimeInit(int32 volatile* pWord);

// 0 gives up the processor once (sched_yield); otherwise sleeps msec
// milliseconds through ThreadMicroSleepPOSIX(msec * 1000).
PLINTH_EXPORT void ThreadSleep(uint64 msec);
// One nanosleep of usec microseconds (whole seconds plus the remainder in
// nanoseconds); its result: 0, or -1 with errno set when a signal handler
// interrupted it (the wait is not resumed).
PLINTH_EXPORT int ThreadMicroSleepPOSIX(uint64 usec);
// Returns once *pWord equals value: pauses between reads and sleeps 500
// microseconds after every 512th pause. Never gives up.
PLINTH_EXPORT void ThreadSpinWaitForValue(int32 volatile* pWord, int32 value);

// ---------------------------------------------------------------------------
// Thread identity
// ---------------------------------------------------------------------------

// The calling thread's kernel id; cached per thread, right after fork.
PLINTH_EXPORT ThreadId_t ThreadGetCurrentId(void);
// pthread_self().
PLINTH_EXPORT ThreadHandle_t ThreadGetCurrentHandle(void);
// A reference for ThreadIsThreadRunning: the calling thread's id.
PLINTH_EXPORT ThreadRunningRef_t ThreadGetCurrentRunningRef(void);
// True if a thread with that id exists in this process (tgkill with signal
// 0 succeeds); false for any failure of the probe.
PLINTH_EXPORT bool ThreadIsThreadRunning(ThreadRunningRef_t ref);
// Whether the calling thread is the main thread: the thread that loaded the
// library, until some thread calls DeclareCurrentThreadIsMainThread. The
// main thread id is a plain word with no lock: declare it early, once.
PLINTH_EXPORT bool ThreadInMainThread(void);
PLINTH_EXPORT void DeclareCurrentThreadIsMainThread(void);

PLINTH_EXTERN_C_END

// Double-width compare-and-exchange (lock cmpxchg16b, lock-free): replaces
// the 16 bytes at p (16-byte aligned) with value, as one unit, only if all
// 16 equal comperand. Takes its operands by reference, so it has C++ linkage.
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
// CThreadMutex: the library's ordinary lock, a recursive process-private
// POSIX mutex. The owner may lock it again and must unlock it as many times.
// Lock, Unlock and TryLock compile into direct pthread calls with no
// bookkeeping (so there is no "held" check). Initialisation failures are not
// detected. It must be unlocked when destroyed, and not destroyed while
// another thread uses it.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CThreadMutex {
 public:
  CThreadMutex();
  ~CThreadMutex();
  CThreadMutex(const CThreadMutex&) = delete;
  CThreadMutex& operator=(const CThreadMutex&) = delete;

  // Blocks until the calling thread holds the mutex (at once for the owner).
  void Lock() { pthread_mutex_lock(&m_pthreadMutex); }
  void Unlock() { pthread_mutex_unlock(&m_pthreadMutex); }
  // True if the non-blocking lock succeeded; the owner always succeeds.
  bool TryLock() { return pthread_mutex_trylock(&m_pthreadMutex) == 0; }

 private:
  pthread_mutex_t m_pthreadMutex;     // the lock
  pthread_mutexattr_t m_pthreadAttr;  // type recursive; kept for the object's life
};

// ---------------------------------------------------------------------------
// CThreadSpinLock: recursive lock owned by a thread id.
//
// States: free (owner 0, depth 0) -> held (owner = id, depth >= 1) -> free
// when the owner's depth returns to 0. The owner word changes only by a
// compare-and-set 0 -> id and an exchange back to 0; the depth is plain and
// touched only by the owner (the owner test is sound because only the owner
// can have stored its own id). The fast path, inlined into callers, is one
// compare-and-set; a contended caller pauses once and calls the exported
// Lock, which makes up to 1000 attempts (each a read of the owner, and a
// compare-and-set only when it reads free) with a run of pauses after each,
// doubling from 1 to 256, and then takes the fallback mutex, so that at most one late waiter spins without
// limit while the others block. The owner never touches the fallback mutex:
// releasing is one exchange. Only the owner may Unlock; the lock must be free
// when destroyed. Not async-signal-safe.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CThreadSpinLock {
 public:
  CThreadSpinLock() : m_ownerThreadId(0), m_recursionCount(0) {}
  ~CThreadSpinLock() {}
  CThreadSpinLock(const CThreadSpinLock&) = delete;
  CThreadSpinLock& operator=(const CThreadSpinLock&) = delete;

  // One attempt for threadId: succeeds (depth + 1) if threadId already owns
  // the lock or the lock is free; otherwise changes nothing.
  bool TryLock(ThreadId_t threadId) volatile {
    if (detail::TryOwn(&m_ownerThreadId, threadId)) {
      ++const_cast<CThreadSpinLock*>(this)->m_recursionCount;
      return true;
    }
    return false;
  }

  // Slow path: returns when threadId holds the lock, depth already counted.
  void Lock(ThreadId_t threadId) volatile;

  // Acquires for the calling thread; returns holding the lock.
  void LockForCurrentThread() volatile {
    ThreadId_t id = ThreadGetCurrentId();
    if (!TryLock(id)) {
      detail::Pause();
      Lock(id);
    }
  }
  bool TryLockForCurrentThread() volatile { return TryLock(ThreadGetCurrentId()); }

  // Depth - 1; the lock is free again when the depth reaches 0.
  void Unlock() volatile {
    CThreadSpinLock* self = const_cast<CThreadSpinLock*>(this);
    if (--self->m_recursionCount == 0) __atomic_exchange_n(&m_ownerThreadId, 0u, __ATOMIC_SEQ_CST);
  }

  // Current owner (0 when free); the depth is meaningful to the owner only.
  ThreadId_t GetOwnerId() const volatile { return detail::LoadU32(&m_ownerThreadId); }
  int32 GetDepth() const volatile { return m_recursionCount; }

 private:
  uint32 volatile m_ownerThreadId;  // owner's thread id; 0 when free
  int32 m_recursionCount;           // owner's depth
  CThreadMutex m_fallbackMutex;     // taken only by a waiter that spun 1000 times
};
static_assert(sizeof(CThreadSpinLock) == 8 + sizeof(CThreadMutex), "owner and depth precede the mutex");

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
// CThreadLocalBase: one POSIX thread-specific slot holding an untyped pointer
// per thread. Every thread reads null until it stores something; nothing is
// released when a thread ends or when the slot is destroyed (deleting the key
// discards all values without calling anything). Get and Set act on the
// calling thread's value only and take no lock; neither allocates.
//
// If the key cannot be created the constructor reports "Out of thread local
// storage!\n" through Error, which under the default output function ends
// the process with status 1. If the host's output function lets it go on,
// the slot reads null and each Set writes "Bad thread local" (16 bytes, no
// newline) to standard error. A failed Set leaves the previous value.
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
