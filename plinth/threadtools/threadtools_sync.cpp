// threadtools_sync.cpp - events, counting semaphores and full mutexes: the
// common object, its anonymous back end (POSIX mutex + condition variable on
// CLOCK_MONOTONIC) and the constructors and operations of the three kinds.
// The named back end (System V semaphore sets) is in threadtools_semset.cpp.
#include "plinth/threadtools.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "plinth/dbg.h"
#include "base/base_report.h"

namespace {

const char kStem[] = "threadtools";

// Lines reported with each assertion of this file.
enum : unsigned {
  // These are fixed numbers handed to the reports, not the position of the call. The failing steps
  // of the anonymous setup all share kLineAnonInit, so only the error text tells them apart.
  kLineUnuseable = 1790,
  kLineAnonInit = 1820,
  kLineEventNullName = 1870,
  kLineEventNameLong = 1874,
  kLineEventCreateFailed = 1886,
  kLineEventTwin = 1895,
  kLineSemMax = 1930,
  kLineSemInitial = 1933,
  kLineSemOwner = 1950,
  kLineMutexName = 1975,
  kLineMutexInherit = 1979,
  kLineMutexAllAccess = 1984,
  kLineMutexNameLong = 1992,
};

// Reports the system's text for a POSIX error code.
void ReportErrno(unsigned line, int err) { PlinthReport(kStem, line, "%s", strerror(err)); }

const char kUnuseable[] = "Thread synchronization object is unuseable";

// Longest name (without terminator) a name buffer holds.
const size_t kMaxNameChars = QuarlThreadTools::SYNC_OBJECT_NAME_BUFFER_SIZE - 1;
// Longest formatted event name.
const size_t kMaxEventNameChars = 4095;

}  // namespace

namespace QuarlThreadTools {

// ===========================================================================
// CThreadSyncObject: common part and anonymous back end
// ===========================================================================
CThreadSyncObject::CThreadSyncObject()
    : m_pszSemName(nullptr),
      m_nSemID(0),
      m_bSemOwner(false),
      m_bSemUndo(false),
      m_bInitialized(false),
      m_bManualReset(false),
      m_bSignaled(false),
      m_nWakeGeneration(0) {
  // Named objects leave these two zeroed and never use them. Anonymous ones get them set up in
  // CreateAnonymousSyncObjectInternal.
  memset(&m_signalMutex, 0, sizeof(m_signalMutex));
  memset(&m_signalCond, 0, sizeof(m_signalCond));
}

// m_bInitialized says whether there is a back end to tear down, and a non-null m_pszSemName says
// which one. A named event whose set could not be made has a name but is not initialized, so its
// id of -1 is never closed and only the buffer is freed.
CThreadSyncObject::~CThreadSyncObject() {
  if (m_bInitialized) {
    if (m_pszSemName) {
      // Takes back this object's user count. An owner then also removes the set, provided nobody
      // else is counted or waiting on it.
      CloseSemaphoreInternal(m_nSemID, m_bSemOwner, m_pszSemName);
    } else {
      pthread_cond_destroy(&m_signalCond);
      pthread_mutex_destroy(&m_signalMutex);
    }
  }
  // Also an unusable named object may still own its name buffer (a named
  // event whose set could not be made keeps it).
  delete[] m_pszSemName;
  m_pszSemName = nullptr;
  m_bInitialized = false;
}

// Constructors cannot return a failure, so callers learn of it here.
bool CThreadSyncObject::operator!() const { return !m_bInitialized; }

// Only reports. Callers still have to return false themselves before touching either back end.
void CThreadSyncObject::AssertUseable() {
  if (!m_bInitialized) AssertMsgImplementation(kUnuseable, kStem, kLineUnuseable);
}

// Each failing step destroys what the earlier steps made, because the destructor skips an object
// that is not initialized and would leak it. The pthread calls return their error instead of
// setting errno, hence the use of rc.
bool CThreadSyncObject::CreateAnonymousSyncObjectInternal(bool bInitiallySet, bool bManualReset) {
  m_bInitialized = false;

  pthread_mutexattr_t mutexAttr;
  pthread_condattr_t condAttr;
  int rc = pthread_mutexattr_init(&mutexAttr);
  if (rc != 0) {
    ReportErrno(kLineAnonInit, rc);
    return false;
  }
  rc = pthread_condattr_init(&condAttr);
  if (rc != 0) {
    pthread_mutexattr_destroy(&mutexAttr);
    ReportErrno(kLineAnonInit, rc);
    return false;
  }
  // Has to be the same clock that Wait reads for its deadline. With the default realtime clock, a
  // monotonic deadline would be compared with an unrelated time.
  rc = pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
  if (rc != 0) {
    pthread_condattr_destroy(&condAttr);
    pthread_mutexattr_destroy(&mutexAttr);
    ReportErrno(kLineAnonInit, rc);
    return false;
  }
  rc = pthread_mutex_init(&m_signalMutex, &mutexAttr);
  // The attributes are only read during initialization, so they can go whether or not it
  // succeeded.
  pthread_mutexattr_destroy(&mutexAttr);
  if (rc != 0) {
    pthread_condattr_destroy(&condAttr);
    ReportErrno(kLineAnonInit, rc);
    return false;
  }
  rc = pthread_cond_init(&m_signalCond, &condAttr);
  pthread_condattr_destroy(&condAttr);
  if (rc != 0) {
    pthread_mutex_destroy(&m_signalMutex);
    ReportErrno(kLineAnonInit, rc);
    return false;
  }

  m_nWakeGeneration = 0;
  m_bSignaled = bInitiallySet;
  m_bManualReset = bManualReset;
  m_bInitialized = true;
  return true;
}

// Serves both an event's Set and an anonymous mutex's Release. The state is a flag and not a
// count: two signals with no wait between them let one auto-reset waiter through, not two.
bool CThreadSyncObject::SignalThreadSyncObjectInternal() {
  pthread_mutex_lock(&m_signalMutex);
  m_bSignaled = true;
  int rc;
  if (m_bManualReset) {
    // Wrapping add: the generation only has to differ from what a waiter saw.
    m_nWakeGeneration = static_cast<int32>(static_cast<uint32>(m_nWakeGeneration) + 1u);
    rc = pthread_cond_broadcast(&m_signalCond);
  } else {
    rc = pthread_cond_signal(&m_signalCond);
  }
  pthread_mutex_unlock(&m_signalMutex);
  return rc == 0;
}

// True means the object was signalled and, for the auto-reset kind, that this caller consumed the
// signal. A timeout of 0 only polls. The anonymous path reads and changes the flag under
// m_signalMutex, which the condition wait gives up while asleep and holds again on return.
bool CThreadSyncObject::Wait(uint32 dwTimeout) {
  if (!m_bInitialized) {
    AssertUseable();
    return false;
  }
  if (m_pszSemName) return AcquireSemaphoreInternal(dwTimeout);

  pthread_mutex_lock(&m_signalMutex);
  // Example: a waiter reads 7 and sleeps, Set makes it 8, and Reset clears the flag before the
  // waiter runs. It then finds 8 instead of 7 and returns true. Auto-reset signals leave the
  // generation alone, so those waiters depend on the flag.
  const int32 nGeneration = m_nWakeGeneration;
  // A manual-reset signal that ran while we slept releases us even if the
  // event was reset before we woke (pulse semantics).
  auto released = [&] { return m_bSignaled || m_nWakeGeneration != nGeneration; };
  bool bResult = m_bSignaled;
  if (!bResult && dwTimeout != 0) {
    if (dwTimeout == TT_INFINITE) {
      // Condition variables may wake without a signal, and another waiter may have consumed the
      // flag first, so the state is tested again after each wake.
      for (;;) {
        int rc = pthread_cond_wait(&m_signalCond, &m_signalMutex);
        bResult = released();
        if (bResult || (rc != 0 && rc != EINTR)) break;
      }
    } else {
      // The deadline is absolute and computed once, so repeated wakes do not lengthen the wait.
      // Example: 2500 ms from 10.7 s gives 12 s and 1200000000 ns, which the carry below turns
      // into 13 s and 200000000 ns.
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += dwTimeout / 1000;
      deadline.tv_nsec += static_cast<long>(dwTimeout % 1000) * 1000000L;
      // pthread_cond_timedwait rejects a nanosecond part of a full second or more.
      if (deadline.tv_nsec > 999999999L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
      }
      for (;;) {
        int rc = pthread_cond_timedwait(&m_signalCond, &m_signalMutex, &deadline);
        // Tested before rc, so a signal that arrives together with the timeout still counts as
        // success.
        bResult = released();
        if (bResult || (rc != 0 && rc != EINTR)) break;
      }
    }
  }
  // Cleared under the same lock that saw it set, so one signal releases one waiter. For an
  // anonymous mutex this is the step that takes it.
  if (bResult && !m_bManualReset) m_bSignaled = false;
  pthread_mutex_unlock(&m_signalMutex);
  return bResult;
}

// ===========================================================================
// CThreadEvent
// ===========================================================================
CThreadEvent::CThreadEvent(bool bManualReset) { CreateAnonymousSyncObjectInternal(false, bManualReset); }

// Named events live in a semaphore set whose value is 1 when signalled. The reset kind is part of
// the name: "job" becomes "/ejob" for auto reset and "/ejobm" for manual reset, hence the search
// for a twin below.
CThreadEvent::CThreadEvent(const char* pszName, bool bAllAccess, bool bManualReset) {
  if (pszName == nullptr || *pszName == '\0') {
    AssertMsgImplementation("Attempting to create a named event with a null name", kStem, kLineEventNullName);
    pszName = "";
  }
  const size_t cchName = strlen(pszName);
  // The prefix takes two characters and the manual suffix one, so the longest names that fit 4095
  // are 4093 for auto and 4092 for manual reset. A longer name is only reported here; snprintf
  // cuts it.
  if (cchName >= (bManualReset ? kMaxEventNameChars - 2 : kMaxEventNameChars - 1))
    PlinthReport(kStem, kLineEventNameLong,
                 "Semaphore name (%s) is longer than POSIX can handle, truncating.", pszName);

  m_pszSemName = new char[SYNC_OBJECT_NAME_BUFFER_SIZE];
  // The bound is kMaxEventNameChars + 1, so SYNC_OBJECT_NAME_BUFFER_SIZE must not be smaller than
  // that.
  snprintf(m_pszSemName, kMaxEventNameChars + 1, "/e%s%s", pszName, bManualReset ? "m" : "");
  m_bManualReset = bManualReset;

  m_nSemID = CreateSemaphoreInternal(m_pszSemName, 0, bAllAccess, &m_bSemOwner);
  if (m_nSemID == -1) {
    PlinthReport(kStem, kLineEventCreateFailed, "semaphore creation failed %s", strerror(errno));
    return;
  }

  // The twin of the other reset kind: the same caller's name with the other
  // suffix. If one is alive it came first and wins. A cut name whose suffix
  // was lost is its own twin; that one is not a twin at all.
  char* pszTwin = new char[SYNC_OBJECT_NAME_BUFFER_SIZE];
  snprintf(pszTwin, kMaxEventNameChars + 1, "/e%s%s", pszName, bManualReset ? "" : "m");
  // Opening never creates a set. On success it has already counted this object as a user of the
  // twin, so the id can be adopted as it is.
  int nTwinID = strcmp(pszTwin, m_pszSemName) == 0 ? -1 : OpenSemaphoreInternal(pszTwin, bAllAccess);
  if (nTwinID != -1) {
    PlinthReport(kStem, kLineEventTwin,
                 "the same event name (%s) was created as both manual and auto reset, something's fubar'd",
                 pszName);
    // Must come before the fields are overwritten, since it needs the id and owner flag of the set
    // being given up.
    CloseSemaphoreInternal(m_nSemID, m_bSemOwner, m_pszSemName);
    m_bManualReset = !m_bManualReset;
    // The twin was made elsewhere, so this object must not try to remove it on closing.
    m_bSemOwner = false;
    m_nSemID = nTwinID;
    memcpy(m_pszSemName, pszTwin, SYNC_OBJECT_NAME_BUFFER_SIZE);
  }
  delete[] pszTwin;

  if (m_bSemOwner) SaveNameToFile(m_pszSemName);
  m_bInitialized = true;
}

// The named path takes a unit if there is one and then adds one, so setting a signalled event
// again goes 1, 0, 1 and does not pile up units.
bool CThreadEvent::Set() {
  if (!m_bInitialized) {
    AssertUseable();
    return false;
  }
  if (m_pszSemName) return EnsureSemaphorePostedInternal(m_nSemID);
  return SignalThreadSyncObjectInternal();
}

// Clearing an event that is already clear succeeds. The wake generation stays untouched, so
// waiters released by an earlier manual-reset Set still return true.
bool CThreadEvent::Reset() {
  if (!m_bInitialized) {
    AssertUseable();
    return false;
  }
  if (m_pszSemName) return EnsureSemaphoreClearedInternal(m_nSemID);
  pthread_mutex_lock(&m_signalMutex);
  m_bSignaled = false;
  pthread_mutex_unlock(&m_signalMutex);
  return true;
}

// On an auto-reset event a true result also consumes the signal.
bool CThreadEvent::Check() { return Wait(0); }

// ===========================================================================
// CThreadSemaphore
// ===========================================================================
CThreadSemaphore::CThreadSemaphore(int64 initialValue, int64 maxValue) {
  // A maximum of 0 leaves the object uninitialized without any report.
  if (maxValue == 0) return;
  if (maxValue < 0) AssertMsgImplementation("Invalid max value for semaphore", kStem, kLineSemMax);
  if (initialValue > maxValue || initialValue < 0)
    AssertMsgImplementation("Invalid initial value for semaphore", kStem, kLineSemInitial);

  // The set belongs to this object alone: its name is the object's address
  // and the process id, so two processes whose objects sit at the same
  // address (a common case without address randomisation) never meet.
  m_pszSemName = new char[SYNC_OBJECT_NAME_BUFFER_SIZE];
  snprintf(m_pszSemName, SYNC_OBJECT_NAME_BUFFER_SIZE, "%p.%d", static_cast<void*>(this),
           static_cast<int>(getpid()));
  m_pszSemName[kMaxNameChars] = '\0';

  m_nSemID = CreateSemaphoreInternal(m_pszSemName, initialValue, false, &m_bSemOwner);
  // Puts the fields back to their unnamed state. The owner flag needs it because
  // CreateSemaphoreInternal sets it to true before trying.
  if (m_nSemID == -1) {
    delete[] m_pszSemName;
    m_pszSemName = nullptr;
    m_nSemID = 0;
    m_bSemOwner = false;
    return;
  }
  // False means a set with this key already existed. It was opened with the value it had, and
  // initialValue was not applied.
  if (!m_bSemOwner) AssertMsgImplementation("Assertion Failed: m_bSemOwner", kStem, kLineSemOwner);
  m_bInitialized = true;
}

// A count of 0 succeeds without doing anything; a negative one or one above 32767 is refused.
// Semaphores work without SEM_UNDO, so units stay released after the process ends.
bool CThreadSemaphore::Release(int64 nCount) {
  if (!m_bInitialized) {
    AssertUseable();
    return false;
  }
  return ReleaseSemaphoreInternal(m_nSemID, nCount);
}

// ===========================================================================
// CThreadFullMutex
// ===========================================================================
CThreadFullMutex::CThreadFullMutex(bool bInitiallyOwned, const char* pszName, bool bAllAccess,
                                   bool bInherit) {
  if (pszName != nullptr && !(*pszName == '/' || (isalpha(static_cast<unsigned char>(*pszName)) &&
                                                  pszName[1] == ':' && pszName[2] == '/')))
    AssertMsgImplementation(
        "Assertion Failed: pszName == NULL || *pszName == '/' || (isalpha((unsigned char) *pszName) && "
        "pszName[1] == ':' && pszName[2] == '/')",
        kStem, kLineMutexName);
  if (bInherit)
    AssertMsgImplementation("POSIX does not support inheriting full mutexes", kStem, kLineMutexInherit);

  if (pszName == nullptr) {
    if (bAllAccess)
      AssertMsgImplementation("Anonymous mutex cannot have bAllAccess == true", kStem, kLineMutexAllAccess);
    // For a mutex, signalled means free, so an initially owned one starts unsignalled. Auto reset
    // lets one waiter in per Release.
    CreateAnonymousSyncObjectInternal(!bInitiallyOwned, false);
    return;
  }

  // "c:/game/lock" becomes "/game/lock", so names that differ only in the drive letter reach the
  // same mutex.
  if (isalpha(static_cast<unsigned char>(pszName[0])) && pszName[1] == ':') pszName += 2;
  const size_t cchName = strlen(pszName);
  if (cchName > kMaxNameChars - 1)
    PlinthReport(kStem, kLineMutexNameLong,
                 "Semaphore name (%s) is longer than POSIX can handle, truncating.", pszName);
  m_pszSemName = new char[SYNC_OBJECT_NAME_BUFFER_SIZE];
  const size_t cchCopy = cchName < kMaxNameChars ? cchName : kMaxNameChars;
  memcpy(m_pszSemName, pszName, cchCopy);
  m_pszSemName[cchCopy] = '\0';
  // Makes the kernel give the mutex back when its holder's process dies, and selects the takes and
  // releases that keep the hold record behind WasAbandoned. It has to be set before the first
  // Wait, so that take and release match.
  m_bSemUndo = true;

  // The initial value 1 means free.
  m_nSemID = CreateSemaphoreInternal(m_pszSemName, 1, bAllAccess, &m_bSemOwner);
  if (m_nSemID == -1) {
    delete[] m_pszSemName;
    m_pszSemName = nullptr;
    m_nSemID = 0;
    m_bSemOwner = false;
    return;
  }
  m_bInitialized = true;
  // Wait refuses an uninitialized object, so the flag above comes first. Initial ownership applies
  // only to a mutex made here; an existing one is left as it is. If another process takes the new
  // mutex before this Wait(0), ownership is dropped and IsCreator returns false.
  if (m_bSemOwner && bInitiallyOwned && !Wait(0)) m_bSemOwner = false;
}

bool CThreadFullMutex::Release() {
  if (!m_bInitialized) {
    AssertUseable();
    return false;
  }
  if (m_pszSemName) return ReleaseSemaphoreInternal(m_nSemID, 1);
  return SignalThreadSyncObjectInternal();
}

// For a mutex constructed successfully with bInitiallyOwned, true also tells the caller that the
// constructor took it.
bool CThreadFullMutex::IsCreator() const { return m_pszSemName ? m_bSemOwner : true; }

}  // namespace QuarlThreadTools
