// threadtools_sync.h - waitable objects (events, counting semaphores, full
// mutexes), optionally shared between processes, and the reader/writer lock.
//
// Included by plinth/threadtools.h; include that header rather than this one.
//
// Every object has one of two back ends, fixed at construction:
//   * anonymous: a POSIX mutex and a condition variable timed on
//     CLOCK_MONOTONIC (this process only; waits block without polling);
//   * named: a System V semaphore set with one semaphore, found through the
//     CRC-32 of the object's name (plus the USER environment variable for
//     private objects), shared with every process that uses the same name.
//     Named waits block in the kernel (semop, or semtimedop with the time
//     that is left for a finite timeout).
//
// The usual way in:
//     QuarlThreadTools::CThreadEvent done(/*bManualReset=*/true);
//     ... worker: done.Set();      ... waiter: done.Wait(5000);
//     QuarlThreadTools::CThreadEvent job("job", /*bAllAccess=*/false, true);
//     QuarlThreadTools::CThreadFullMutex lock(false, "/var/run/myapp", false, false);
//     if (lock.Wait(0)) { ...; lock.Release(); }
//     QuarlThreadTools::CThreadRWLock rw;
//     rw.LockForRead(); ...; rw.UnlockRead();
//
// Failures are reported through assertions (AssertMsgImplementation, stem
// "threadtools"); a failed construction leaves the object unusable, and every
// later Wait/Set/Reset/Release on it reports "Thread synchronization object is
// unuseable" and answers false. Nothing here throws.
//
// Timeouts are milliseconds; 0xFFFFFFFF (TT_INFINITE) waits without limit and
// 0 only tests.
//
// Choices of this implementation:
//   * Finite named waits keep their budget in a signed 32-bit count of
//     microseconds; a finite timeout above 2,147,483 ms is clamped to that
//     budget (about 35 minutes) rather than wrapping to a negative budget.
//     They block in semtimedop against one deadline on the monotonic clock
//     instead of polling; an interrupted wait (EINTR) is resumed with the
//     time left, and a timeout of 0 makes exactly one attempt without waiting
//     (an interruption of that attempt answers false).
//   * Sets made here hold three semaphores: the object's value (the only one
//     the rest of this comment speaks of), a count of the objects that use
//     the set (each adds 1 with SEM_UNDO, so the kernel drops the share of a
//     process that ends) and a full mutex's hold record. A set whose count is
//     above 0 is in use and is never removed: not when its creator closes it
//     while others still have it open, and not when its last operator has
//     died (the kernel undid that process's operations; the set is sound).
//     Orphan reclaim removes only sets that count no user, that nobody waits
//     on and whose last operator is gone.
//   * Sets with a single semaphore, made by older versions of this library,
//     are joined and used as they are (value only): their users are not
//     counted, so such a set is never taken for an orphan and never removed.
//     Processes of older versions that open one of our sets use its value and
//     are not counted either: a set they alone still use may be reclaimed.
//   * A set that its creator made but never gave its value (it died between
//     the two steps) is finished in place by the next process that creates an
//     object of the name, once the set is older than a few seconds: it gets
//     that process's initial value and that process becomes its creator. Such
//     a set is never removed, since others may already hold its id.
//   * Semaphore values beyond the System V maximum (SEMVMX, 32767) are outside
//     the supported range. A release count must fit the kernel's 16-bit
//     adjustment: Release(0) does nothing and answers true; a negative count
//     or one above 32767 answers false without touching the set.
//   * A semaphore set that nobody has operated on yet (its last-operation pid
//     is still 0) is never taken for an orphan by a process that opens or
//     creates the same name: its creator may still be setting it up (see the
//     repair in place above).
//   * A process waiting for another process to finish creating a set also
//     accepts the set as ready once its creator has set its initial value
//     (the last-operation pid is no longer 0), not only after a first
//     semaphore operation (which may never come: setting the value is not
//     one).
//   * When no set is left in the system, the orphan scan walks the kernel's
//     own table of sets (SEM_INFO/SEM_STAT), visiting every existing set
//     once, rather than probing every possible 32-bit set id.
//   * A CThreadSemaphore's set is named after the object's address and the
//     process id, so semaphores of two processes that happen to sit at the
//     same address never share a set.
//   * An event name cut to fit loses its reset-kind suffix; such an event is
//     not taken for a twin of itself.
//   * A private object (bAllAccess false) only uses a set that the calling
//     user made (its creator uid is the effective uid), still owns, and whose
//     mode is exactly 0600: keys are predictable, so another user could make
//     the set first with a mode that lets this user in, and even hand its
//     owner field over to this user. Creating an object whose private set
//     fails this test fails with the text for EACCES ("Permission denied");
//     opening such a set (the twin test of events) finds nothing. All-access
//     sets are shared between users as before.
#ifndef PLINTH_THREADTOOLS_SYNC_H
#define PLINTH_THREADTOOLS_SYNC_H

#include <pthread.h>
#include <sys/types.h>

#include "plinth/threadtools.h"

#ifndef TT_INFINITE
#define TT_INFINITE 0xFFFFFFFFu
#endif

namespace QuarlThreadTools {

// Size of the name buffer of a named object (a 4096-character name and its
// terminator).
enum { SYNC_OBJECT_NAME_BUFFER_SIZE = 4097 };

// ---------------------------------------------------------------------------
// CThreadSyncObject: the common base. No virtual functions; the derived
// classes add no fields. An object is named exactly when m_pszSemName is set.
//
// Thread safety: any number of threads may Wait, signal and reset one object
// concurrently; an object must not be destroyed while a thread waits on it.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CThreadSyncObject {
 public:
  // An unusable object: no name, no set, every flag false.
  CThreadSyncObject();
  // A usable named object closes its set (removing it only when this object
  // created it and nobody waits on it and its last user was this process or
  // has ended) and frees its name; an anonymous one destroys its condition
  // variable and mutex. Note that other processes may still hold the id of a
  // set removed this way.
  ~CThreadSyncObject();
  CThreadSyncObject(const CThreadSyncObject&) = delete;
  CThreadSyncObject& operator=(const CThreadSyncObject&) = delete;

  // True when the object is not usable.
  bool operator!() const;
  // Reports "Thread synchronization object is unuseable" when not usable.
  void AssertUseable();

  // Acquires the object: an event signalled (an auto-reset event's signal is
  // consumed), a semaphore unit taken, a mutex taken. Answers false on
  // time-out, on failure and on an unusable object. Anonymous objects block in
  // their condition variable; named ones in the kernel's semaphore wait.
  bool Wait(uint32 dwTimeout = TT_INFINITE);

 protected:
  // Sets up the anonymous back end; on failure reports the system's text for
  // the error and answers false (the object stays unusable).
  bool CreateAnonymousSyncObjectInternal(bool bInitiallySet, bool bManualReset);
  // Signals an anonymous object: a manual-reset object releases every waiter
  // (even if it is reset at once), an auto-reset object one.
  bool SignalThreadSyncObjectInternal();

  // --- Named semaphore sets (one semaphore each) ---
  // Finds or creates the set of pszName; *pbCreated tells whether this call
  // created it (and so set its value to initialValue). -1 on failure, with an
  // assertion carrying the system's text of the error.
  int CreateSemaphoreInternal(const char* pszName, int64 initialValue, bool bAllAccess, bool* pbCreated);
  // The id of an existing live set of pszName, or -1. An orphaned set found
  // here is removed.
  int OpenSemaphoreInternal(const char* pszName, bool bAllAccess);
  // Removes the set when bOwner is true and the set is orphaned for this
  // process. pszName is not used.
  void CloseSemaphoreInternal(int nSemID, bool bOwner, const char* pszName);
  // Nobody waits on the set and its last user is gone (or is pid). False when
  // the set cannot be queried.
  bool IsSemaphoreOrphanedInternal(int nSemID, pid_t pid);
  // Takes one unit of this object's set, within the timeout.
  bool AcquireSemaphoreInternal(uint32 dwTimeout);
  // Adds nCount (a 16-bit adjustment) to the set.
  bool ReleaseSemaphoreInternal(int nSemID, int64 nCount);
  // Takes one unit if there is one; true also when there was none.
  bool EnsureSemaphoreClearedInternal(int nSemID);
  // Makes the value at least 1.
  bool EnsureSemaphorePostedInternal(int nSemID);
  // Answers true; kept for interface compatibility.
  bool SaveNameToFile(const char* pszName);

  char* m_pszSemName;             // 4097-byte name buffer, or null (anonymous)
  int32 m_nSemID;                 // System V set id (named objects)
  bool m_bSemOwner;               // this object created the set
  bool m_bSemUndo;                // operations carry SEM_UNDO (named full mutexes)
  pthread_mutex_t m_signalMutex;  // guards the three fields below (anonymous)
  pthread_cond_t m_signalCond;    // waiters sleep here (CLOCK_MONOTONIC)
  bool m_bInitialized;            // the object is usable
  bool m_bManualReset;            // a signal stays until reset and releases all
  bool m_bSignaled;               // the anonymous object is signalled
  int32 m_nWakeGeneration;        // bumped by every manual-reset signal
};

// ---------------------------------------------------------------------------
// CThreadEvent: manual- or auto-reset event.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CThreadEvent : public CThreadSyncObject {
 public:
  // Anonymous event, not signalled.
  explicit CThreadEvent(bool bManualReset = false);
  // Named event shared between processes of this user (bAllAccess false,
  // mode 0600) or of all users (bAllAccess true, mode 0666). Its set is named
  // "/e<name>" plus "m" for manual reset. If an event of the same name but the
  // other reset kind exists, that one is adopted (with an assertion) and this
  // object behaves as its kind.
  CThreadEvent(const char* pszName, bool bAllAccess, bool bManualReset);

  // Signals. Named: makes the value 1 if it was 0.
  bool Set();
  // Clears the signal.
  bool Reset();
  // Wait(0): for an auto-reset event a true answer consumes the signal.
  bool Check();
};

// ---------------------------------------------------------------------------
// CThreadSemaphore: counting semaphore of this object alone, always on a
// private System V set named after the object's address and the process id.
// The maximum is validated, not enforced. A maximum of 0 leaves the object
// unusable (without a report); a negative maximum or an initial count outside
// 0..maximum is reported and the object made all the same.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CThreadSemaphore : public CThreadSyncObject {
 public:
  CThreadSemaphore(int64 initialValue, int64 maxValue);
  // Adds nCount units; false on an unusable object or a failed operation.
  bool Release(int64 nCount = 1);
};

// ---------------------------------------------------------------------------
// CThreadFullMutex: non-recursive mutex without owner tracking; Wait locks.
// A named one (pszName absolute, "/..." or "C:/...", the drive prefix being
// dropped) lives in a System V set whose operations carry SEM_UNDO, so the
// kernel frees it when a holder process dies. bInherit is not supported.
//
// Owner-died notice: the data a named mutex guards may be half-written when
// its holder died holding it. The set keeps a hold record that the holder
// raises with its take and lowers with its release (neither undone by the
// kernel), so the next taker finds the record of a holder that ended without
// releasing (killed, or exited while holding) and WasAbandoned tells it:
//     if (mtx.Wait()) {
//       if (mtx.WasAbandoned()) RepairSharedState();   // check, repair
//       ...use the shared state...
//       mtx.Release();
//     }
// A holder that released before it ended, or a process that ended without
// holding the mutex, leaves no notice. The notice goes to the first taker
// that knows the record; a process of an older version that takes the mutex
// in between neither sees nor clears it. Events and semaphores have no
// holder (their takes are not undone when a process dies), so they carry no
// such notice.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CThreadFullMutex : public CThreadSyncObject {
 public:
  explicit CThreadFullMutex(bool bInitiallyOwned = false, const char* pszName = nullptr,
                            bool bAllAccess = false, bool bInherit = false);
  // Unlocks.
  bool Release();
  // Named: this object created the set. Anonymous: true.
  bool IsCreator() const;
  // Whether the calling thread's last successful Wait on this object took
  // the mutex from a holder that had died holding it. Kept per thread,
  // outside the object: a thread that did not take the mutex, an anonymous
  // mutex and a set made by an older version answer false. Thread-safe; no
  // system call.
  bool WasAbandoned() const;
};

// ---------------------------------------------------------------------------
// CThreadRWLock: many readers or one writer; writers first (readers that
// arrive once a writer has announced itself wait until no writer holds or
// waits). Not recursive for writing; a thread must not take the write side
// while it holds the lock in any way, nor take the read side again while a
// writer may be waiting (it would wait behind that writer).
//
// m_guard (the spin lock) guards the counters and the state of the two
// events; it is taken before the events' own mutexes, and nothing waits on an
// event while holding it. The read side is inline; the write side and the
// readers' wait are in the library.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CThreadRWLock {
 public:
  CThreadRWLock();
  CThreadRWLock(const CThreadRWLock&) = delete;
  CThreadRWLock& operator=(const CThreadRWLock&) = delete;

  void LockForRead() {
    m_guard.LockForCurrentThread();
    if (m_writerCount != 0) WaitForRead();
    ++m_activeReaderCount;
    m_guard.Unlock();
  }
  void UnlockRead() {
    m_guard.LockForCurrentThread();
    if (--m_activeReaderCount == 0 && m_writerCount != 0) m_writerGate.Set();
    m_guard.Unlock();
  }

  // Returns when the caller holds the lock for writing.
  void LockForWrite();
  // Releases a write hold: hands the lock to the next writer, or else to all
  // waiting readers.
  void UnlockWrite();
  // Called with m_guard held while a writer is present; returns with m_guard
  // held and no writer present.
  void WaitForRead();

 private:
  CThreadSpinLock m_guard;
  CThreadEvent m_writerGate;   // auto-reset: one waiting writer per signal
  CThreadEvent m_readerGate;   // manual-reset: every waiting reader
  int32 m_writerCount;         // writers holding or waiting
  int32 m_activeReaderCount;   // readers holding
  int32 m_waitingReaderCount;  // readers inside WaitForRead
};

}  // namespace QuarlThreadTools

#endif  // PLINTH_THREADTOOLS_SYNC_H
