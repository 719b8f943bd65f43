// dbg.cpp - the spew output core and the spew group table.
//
// Divisions, in order:
//   1. process-wide spew state (output function, hooks, spew site, flags)
//   2. the spew lock, built on the first message
//   3. the group table: sorted array, lookup, activation
//   4. exported spew entry points
//   5. exported group functions and the table's validation
//
// The spew lock is the innermost lock of the library: any other lock may be
// held while a message is emitted, and nothing here takes another lock while
// the spew lock is held (the output function may, at its own risk).
#include "plinth/dbg.h"

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "plinth/kprof.h"
#include "plinth/memalloc.h"
#include "plinth/spewout.h"
#include "plinth/threadtools.h"
#include "plinth/validator.h"
#include "dbg/dbg_internal.h"
#include "base/base.h"
#include "base/base_assert.h"
#include "base/base_atomic.h"
#include "dbg/dbg_logtail_internal.h"

using QuarlThreadTools::CThreadSpinLock;

// The spew lock and the log tail's counters (dbg_logtail_internal.h).
SpewLockLine_t g_spewLockLine;

namespace {

// Stem reported by this file's assertions and allocation sites.
const char kStem[] = "dbg";
// Lines of this file's assertions and of the group table's allocation sites.
enum : unsigned {
  kLineGroupNameNull = 518,
  kLineGroupTableRealloc = 539,
  kLineGroupTableAlloc = 547,
  kLineGroupNameLong = 549,
};

// The formatter is handed one byte less than the buffer so that the newline
// appended to an assertion line always fits.
const int kFormatLimit = SPEW_MESSAGE_BUFFER_SIZE - 1;

// ===========================================================================
// 1. Process-wide spew state
//
// These are plain words in the library's data; they are read and written with
// relaxed atomic operations (ordinary loads and stores on x86-64) so that a
// host changing them while other threads print is not a data race.
// ===========================================================================
SpewResult DefaultSpewFunc(SpewKind kind, const char* pszText);

SpewOutputCallback g_pfnSpewOutput = DefaultSpewFunc;
FlushLogCallback g_pfnFlushLog = nullptr;
AssertFailedNotifyCallback g_pfnAssertFailedNotify = nullptr;
bool g_bSpewSignalsIgnored = false;
bool g_bTestFailed = false;

// Set while the "Exiting on SPEW_ABORT" line is emitted; touched only by the
// thread holding the spew lock.
bool g_bEmittingAbortLine = false;

int32 g_nSpewSiteKind = 0;
const char* g_pszSpewSiteFile = nullptr;
int32 g_nSpewSiteLine = 0;

using plinth::LoadRelaxed;
using plinth::StoreRelaxed;

// The installed output function; the stored pointer is never null, but a
// null would still mean the default.
inline SpewOutputCallback CurrentOutputFunc() {
  SpewOutputCallback func = __atomic_load_n(&g_pfnSpewOutput, __ATOMIC_ACQUIRE);
  return func ? func : DefaultSpewFunc;
}

// SIGTRAP is ignored so that a breakpoint trap without a debugger lets the
// process go on; SIGALRM so that a stray alarm does not end it. Done once,
// by whichever of the default output function and SpewOutputFunc runs first.
void IgnoreSpewSignalsOnce() {
  if (LoadRelaxed(g_bSpewSignalsIgnored)) return;
  signal(SIGTRAP, SIG_IGN);
  signal(SIGALRM, SIG_IGN);
  StoreRelaxed(g_bSpewSignalsIgnored, true);
}

// Writes the text unchanged to standard output (not flushed) and answers by
// kind: break for assertions, abort for errors, proceed for the rest.
SpewResult DefaultSpewFunc(SpewKind kind, const char* pszText) {
  IgnoreSpewSignalsOnce();
  fputs(pszText, stdout);
  return SpewDefaultVerdict(kind);
}

// ===========================================================================
// 2. The spew lock
//
// Built on the first message under a one-time gate (0 = not built, -1 = being
// built, 1 = built) and torn down at process exit. A message emitted by an
// exit handler that runs after the teardown builds the lock again, so late
// messages are never lost and never touch a destroyed mutex.
// ===========================================================================
// The lock has cache lines of its own, shared only with the log tail's
// counters, which every message writes while holding it (see
// dbg_logtail_internal.h): its owner word changes with every message, and
// the words every message reads first (the lock's state, the output
// function) must not share a line with it.
static_assert(offsetof(SpewLockLine_t, m_spinLockStorage) + 8 <= 64,
              "the owner word and the depth are on the line of the log tail's counters");
int32 volatile g_nSpewLockState = 0;

inline CThreadSpinLock& SpewLockObject() {
  return *reinterpret_cast<CThreadSpinLock*>(g_spewLockLine.m_spinLockStorage);
}

void TearDownSpewLock() {
  if (__atomic_load_n(&g_nSpewLockState, __ATOMIC_ACQUIRE) != 1) return;
  // The lock is taken, and never released, so that no other thread is inside
  // a message while it is destroyed; a thread that comes later waits until a
  // late message has built a fresh lock, or until the process is gone. A
  // lock some other thread holds right now is left as it is.
  CThreadSpinLock& lock = SpewLockObject();
  if (!lock.TryLockForCurrentThread()) return;
  lock.~CThreadSpinLock();
  __atomic_store_n(&g_nSpewLockState, 0, __ATOMIC_RELEASE);
}

__attribute__((noinline)) void BuildSpewLock() {
  if (ThreadImplOneTimeInit(&g_nSpewLockState)) {
    new (g_spewLockLine.m_spinLockStorage) CThreadSpinLock();
    PlinthAtExit(TearDownSpewLock);
    __atomic_store_n(&g_nSpewLockState, 1, __ATOMIC_RELEASE);
  }
}

inline CThreadSpinLock& SpewLock() {
  if (__builtin_expect(__atomic_load_n(&g_nSpewLockState, __ATOMIC_ACQUIRE) != 1, 0)) BuildSpewLock();
  return SpewLockObject();
}

// Holds the spew lock for one message. The release is a destructor so that
// an output function that throws through the worker still gives the lock
// back: a lock left held would stop every other thread at its next message.
//
// Taking it is the lock's own one attempt and, when that fails, one pause
// and the lock's Lock, with one refinement: when the owner word names
// another thread the compare-and-set is not tried, since it would fail and
// only pull the line away from the owner in the middle of its message.
class SpewLockHold {
 public:
  explicit SpewLockHold(CThreadSpinLock& lock) : m_lock(lock) {
    ThreadId_t id = ThreadGetCurrentId();
    ThreadId_t owner = m_lock.GetOwnerId();
    if ((owner != 0 && owner != id) || !m_lock.TryLock(id)) {
      QuarlThreadTools::detail::Pause();
      m_lock.Lock(id);
    }
  }
  ~SpewLockHold() { m_lock.Unlock(); }
  SpewLockHold(const SpewLockHold&) = delete;
  SpewLockHold& operator=(const SpewLockHold&) = delete;

 private:
  CThreadSpinLock& m_lock;
};

// ===========================================================================
// 3. The group table
//
// The record array is one flat block from the process allocator, kept in
// ascending strcasecmp order, grown by exactly one record per new name and
// never freed (the validator claims it, the allocator counts it). It is
// changed only under the activation lock, which serialises activations and
// the queries that read the array itself.
//
// Readers on other threads never touch it: every activation publishes, with
// one atomic store, an immutable snapshot of the records and the default
// levels (a "view"), and the activity tests search the current view. A
// reader announces the view it searches in its thread's reader slot (a
// hazard pointer); a replaced view is freed by a later activation once no
// slot names it. So lookups stay lock-free and safe while a host changes
// levels at run time, and old views do not pile up.
//
// Each reader slot also holds a small cache of answers, keyed by the name
// pointer and checked against the name's text and the view's generation: a
// call site that names its group with a literal finds its answer without a
// search. Views and slots come from the C library heap: they are the
// table's machinery, not records, and are not counted as allocations.
// ===========================================================================
struct SpewGroup_t {
  char m_szGroupName[MAX_GROUP_NAME_LENGTH];
  int32 m_nSpewLevel;
  int32 m_nLogLevel;
};

// Written under the activation lock; g_nSpewGroupCount and g_pSpewGroups are
// also read without it (count, validation), hence relaxed atomics there.
SpewGroup_t* g_pSpewGroups = nullptr;
int32 g_nSpewGroupCount = 0;
int32 g_nDefaultSpewLevel = 0;
int32 g_nDefaultLogLevel = 0;

pthread_mutex_t g_spewActivationLock = PTHREAD_MUTEX_INITIALIZER;

void LockSpewActivation() { pthread_mutex_lock(&g_spewActivationLock); }
void UnlockSpewActivation() { pthread_mutex_unlock(&g_spewActivationLock); }

class SpewActivationHold {
 public:
  SpewActivationHold() { LockSpewActivation(); }
  ~SpewActivationHold() { UnlockSpewActivation(); }
  SpewActivationHold(const SpewActivationHold&) = delete;
  SpewActivationHold& operator=(const SpewActivationHold&) = delete;
};

// An immutable copy of the table as one activation left it.
struct SpewGroupView_t {
  uint64 m_nGeneration;
  int32 m_nCount;
  int32 m_nDefaultSpewLevel;
  int32 m_nDefaultLogLevel;
  SpewGroupView_t* m_pNextRetired;  // replaced views not yet freed
  SpewGroup_t m_rgRecords[1];       // m_nCount records (at least room for one)
};

SpewGroupView_t g_emptySpewView = {0, 0, 0, 0, nullptr, {}};
SpewGroupView_t* g_pSpewView = &g_emptySpewView;  // the current view
uint64 g_nSpewGeneration = 0;                     // its generation, for the caches
SpewGroupView_t* g_pRetiredSpewViews = nullptr;   // under the activation lock

// A thread's reader slot: the view it is searching (its hazard pointer) and
// its answer cache. Slots are never freed; a thread gives its slot back at
// exit and a later thread takes it over.
const int kSpewCacheEntries = 16;
struct SpewCacheEntry_t {
  const char* m_pszName;  // the caller's pointer
  uint64 m_nGeneration;   // of the view the answer came from
  int32 m_nSpewLevel;
  int32 m_nLogLevel;
  char m_szName[MAX_GROUP_NAME_LENGTH];  // the text the answer is for
};

struct alignas(64) SpewReaderSlot_t {
  SpewGroupView_t* m_pHazard;
  SpewReaderSlot_t* m_pNext;
  int32 m_bInUse;
  SpewCacheEntry_t m_rgCache[kSpewCacheEntries];
};

SpewReaderSlot_t* g_pSpewReaderSlots = nullptr;  // pushed with compare-and-set
__attribute__((tls_model("initial-exec"))) thread_local SpewReaderSlot_t* t_pSpewReaderSlot = nullptr;

// Set once the thread has given its slot back; lookups the thread makes
// later (from other exit-time destructors) search under the activation lock.
__attribute__((tls_model("initial-exec"))) thread_local bool t_bSpewReaderSlotRetired = false;

struct SpewReaderSlotOwner {
  ~SpewReaderSlotOwner() {
    SpewReaderSlot_t* pSlot = t_pSpewReaderSlot;
    if (pSlot == nullptr) return;
    t_pSpewReaderSlot = nullptr;
    t_bSpewReaderSlotRetired = true;
    __atomic_store_n(&pSlot->m_pHazard, nullptr, __ATOMIC_SEQ_CST);
    __atomic_store_n(&pSlot->m_bInUse, 0, __ATOMIC_RELEASE);
  }
};
thread_local SpewReaderSlotOwner t_spewReaderSlotOwner;

// The calling thread's slot: a free one taken over, or a new one; null when
// the heap is exhausted or the thread has given its slot back at exit (the
// caller then searches under the lock).
__attribute__((noinline)) SpewReaderSlot_t* ClaimSpewReaderSlot() {
  if (t_bSpewReaderSlotRetired) return nullptr;
  SpewReaderSlot_t* pSlot = __atomic_load_n(&g_pSpewReaderSlots, __ATOMIC_ACQUIRE);
  for (; pSlot; pSlot = pSlot->m_pNext) {
    int32 nFree = 0;
    if (__atomic_load_n(&pSlot->m_bInUse, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&pSlot->m_bInUse, &nFree, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      break;
  }
  if (pSlot == nullptr) {
    void* pMem = nullptr;
    if (posix_memalign(&pMem, alignof(SpewReaderSlot_t), sizeof(SpewReaderSlot_t)) != 0) return nullptr;
    pSlot = static_cast<SpewReaderSlot_t*>(pMem);
    memset(pSlot, 0, sizeof(*pSlot));
    pSlot->m_bInUse = 1;
    SpewReaderSlot_t* pHead = __atomic_load_n(&g_pSpewReaderSlots, __ATOMIC_RELAXED);
    do {
      pSlot->m_pNext = pHead;
    } while (!__atomic_compare_exchange_n(&g_pSpewReaderSlots, &pHead, pSlot, true, __ATOMIC_RELEASE,
                                          __ATOMIC_RELAXED));
  }
  // Touching the owner registers its destructor for this thread's exit.
  t_spewReaderSlotOwner = SpewReaderSlotOwner();
  t_pSpewReaderSlot = pSlot;
  return pSlot;
}

// Binary search by strcasecmp. Answers the index of the record or -1; in
// *pnInsert (if given) the position at which a new record keeps the order.
int FindSpewGroupIn(const SpewGroup_t* pGroups, int nCount, const char* pszGroupName, int* pnInsert) {
  int low = 0;
  int high = nCount - 1;
  while (low <= high) {
    int middle = (low + high) >> 1;
    int cmp = strcasecmp(pszGroupName, pGroups[middle].m_szGroupName);
    if (cmp == 0) {
      if (pnInsert) *pnInsert = middle;
      return middle;
    }
    if (cmp > 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  if (pnInsert) *pnInsert = low;
  return -1;
}

// The record array itself; only under the activation lock.
int FindSpewGroup(const char* pszGroupName, int* pnInsert) {
  return FindSpewGroupIn(g_pSpewGroups, g_nSpewGroupCount, pszGroupName, pnInsert);
}

// Replaces the current view by a copy of the table (under the activation
// lock), then frees every replaced view that no reader slot names. The
// seq_cst store of the view pairs with the reader's seq_cst announce and
// re-read in AcquireSpewView: a reader that still searches an old view is
// seen in its slot here.
void PublishSpewView() {
  int nCount = g_nSpewGroupCount;
  size_t cb = offsetof(SpewGroupView_t, m_rgRecords) +
              sizeof(SpewGroup_t) * static_cast<size_t>(nCount > 0 ? nCount : 1);
  SpewGroupView_t* pView = static_cast<SpewGroupView_t*>(malloc(cb));
  if (pView == nullptr) {
    // Readers keep the previous view; the record array is still right for
    // every query that reads it under the lock.
    return;
  }
  SpewGroupView_t* pOld = g_pSpewView;
  pView->m_nGeneration = pOld->m_nGeneration + 1;
  pView->m_nCount = nCount;
  pView->m_nDefaultSpewLevel = g_nDefaultSpewLevel;
  pView->m_nDefaultLogLevel = g_nDefaultLogLevel;
  pView->m_pNextRetired = nullptr;
  if (nCount > 0)
    memcpy(pView->m_rgRecords, g_pSpewGroups, sizeof(SpewGroup_t) * static_cast<size_t>(nCount));
  __atomic_store_n(&g_pSpewView, pView, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_nSpewGeneration, pView->m_nGeneration, __ATOMIC_RELEASE);

  if (pOld != &g_emptySpewView) {
    pOld->m_pNextRetired = g_pRetiredSpewViews;
    g_pRetiredSpewViews = pOld;
  }
  SpewGroupView_t** ppRetired = &g_pRetiredSpewViews;
  while (*ppRetired) {
    SpewGroupView_t* pRetired = *ppRetired;
    bool bInUse = false;
    for (SpewReaderSlot_t* pSlot = __atomic_load_n(&g_pSpewReaderSlots, __ATOMIC_ACQUIRE); pSlot && !bInUse;
         pSlot = pSlot->m_pNext)
      bInUse = __atomic_load_n(&pSlot->m_pHazard, __ATOMIC_SEQ_CST) == pRetired;
    if (bInUse) {
      ppRetired = &pRetired->m_pNextRetired;
    } else {
      *ppRetired = pRetired->m_pNextRetired;
      free(pRetired);
    }
  }
}

// Announces and returns the current view; pair with ReleaseSpewView.
inline SpewGroupView_t* AcquireSpewView(SpewReaderSlot_t* pSlot) {
  SpewGroupView_t* pView = __atomic_load_n(&g_pSpewView, __ATOMIC_ACQUIRE);
  for (;;) {
    __atomic_store_n(&pSlot->m_pHazard, pView, __ATOMIC_SEQ_CST);
    SpewGroupView_t* pNow = __atomic_load_n(&g_pSpewView, __ATOMIC_SEQ_CST);
    if (pNow == pView) return pView;
    pView = pNow;
  }
}

inline void ReleaseSpewView(SpewReaderSlot_t* pSlot) {
  __atomic_store_n(&pSlot->m_pHazard, nullptr, __ATOMIC_RELEASE);
}

inline unsigned SpewCacheIndex(const char* pszGroupName) {
  uintptr_t n = reinterpret_cast<uintptr_t>(pszGroupName);
  return static_cast<unsigned>((n ^ (n >> 4) ^ (n >> 12)) % kSpewCacheEntries);
}

// Both levels of a group (the default levels for a group without a record)
// from the current view, searched and cached; the group is named.
__attribute__((noinline)) void LookupSpewLevelsSlow(const char* pszGroupName, int32* pnSpew, int32* pnLog) {
  SpewReaderSlot_t* pSlot = t_pSpewReaderSlot;
  if (pSlot == nullptr) pSlot = ClaimSpewReaderSlot();
  if (pSlot == nullptr) {
    SpewActivationHold hold;
    int i = FindSpewGroup(pszGroupName, nullptr);
    *pnSpew = i >= 0 ? g_pSpewGroups[i].m_nSpewLevel : g_nDefaultSpewLevel;
    *pnLog = i >= 0 ? g_pSpewGroups[i].m_nLogLevel : g_nDefaultLogLevel;
    return;
  }
  SpewGroupView_t* pView = AcquireSpewView(pSlot);
  int i = FindSpewGroupIn(pView->m_rgRecords, pView->m_nCount, pszGroupName, nullptr);
  int32 nSpew = i >= 0 ? pView->m_rgRecords[i].m_nSpewLevel : pView->m_nDefaultSpewLevel;
  int32 nLog = i >= 0 ? pView->m_rgRecords[i].m_nLogLevel : pView->m_nDefaultLogLevel;
  uint64 nGeneration = pView->m_nGeneration;
  ReleaseSpewView(pSlot);
  *pnSpew = nSpew;
  *pnLog = nLog;

  size_t nLen = strnlen(pszGroupName, MAX_GROUP_NAME_LENGTH);
  if (nLen < MAX_GROUP_NAME_LENGTH) {
    SpewCacheEntry_t& entry = pSlot->m_rgCache[SpewCacheIndex(pszGroupName)];
    entry.m_pszName = pszGroupName;
    entry.m_nGeneration = nGeneration;
    entry.m_nSpewLevel = nSpew;
    entry.m_nLogLevel = nLog;
    memcpy(entry.m_szName, pszGroupName, nLen + 1);
  }
}

// The cached answer when the same pointer still names the same text and the
// table has not changed since; otherwise the search.
inline const SpewCacheEntry_t* FindCachedSpewLevels(const char* pszGroupName) {
  SpewReaderSlot_t* pSlot = t_pSpewReaderSlot;
  if (__builtin_expect(pSlot == nullptr, 0)) return nullptr;
  const SpewCacheEntry_t& entry = pSlot->m_rgCache[SpewCacheIndex(pszGroupName)];
  if (entry.m_pszName == pszGroupName &&
      entry.m_nGeneration == __atomic_load_n(&g_nSpewGeneration, __ATOMIC_ACQUIRE) &&
      strcmp(pszGroupName, entry.m_szName) == 0)
    return &entry;
  return nullptr;
}

inline bool IsSpewActiveLookup(const char* pszGroupName, int level) {
  if (pszGroupName == nullptr) {
    // No name has the default levels: "*" never has a record.
    int32 nSpew = 0, nLog = 0;
    LookupSpewLevelsSlow("*", &nSpew, &nLog);
    return nSpew >= level;
  }
  if (const SpewCacheEntry_t* pEntry = FindCachedSpewLevels(pszGroupName))
    return pEntry->m_nSpewLevel >= level;
  int32 nSpew = 0, nLog = 0;
  LookupSpewLevelsSlow(pszGroupName, &nSpew, &nLog);
  return nSpew >= level;
}

inline bool IsLogActiveLookup(const char* pszGroupName, int level) {
  if (pszGroupName == nullptr) {
    int32 nSpew = 0, nLog = 0;
    LookupSpewLevelsSlow("*", &nSpew, &nLog);
    return nLog >= level;
  }
  if (const SpewCacheEntry_t* pEntry = FindCachedSpewLevels(pszGroupName))
    return pEntry->m_nLogLevel >= level;
  int32 nSpew = 0, nLog = 0;
  LookupSpewLevelsSlow(pszGroupName, &nSpew, &nLog);
  return nLog >= level;
}

// Grows the array to exactly nCount records. The first record is allocated
// with site (dbg, 547), later growth reallocates with site (dbg, 539).
SpewGroup_t* GrowSpewGroups(SpewGroup_t* pOld, int nCount) {
  size_t cb = sizeof(SpewGroup_t) * static_cast<size_t>(nCount);
  if (pOld == nullptr)
    return static_cast<SpewGroup_t*>(g_pMemAllocQuarl->AllocWithSite(cb, kStem, kLineGroupTableAlloc));
  return static_cast<SpewGroup_t*>(
      g_pMemAllocQuarl->ReallocWithSite(pOld, cb, kStem, kLineGroupTableRealloc));
}

// The activation itself, under the activation lock, for a name already
// checked; publishes the new view.
void ActivateLocked(const char* pGroupName, bool bDefault, int spewLevel, int logLevel) {
  if (bDefault) {
    g_nDefaultSpewLevel = spewLevel;
    g_nDefaultLogLevel = logLevel;
    PublishSpewView();
    return;
  }

  int nInsert = 0;
  int i = FindSpewGroup(pGroupName, &nInsert);
  if (i >= 0) {
    g_pSpewGroups[i].m_nSpewLevel = spewLevel;
    g_pSpewGroups[i].m_nLogLevel = logLevel;
    PublishSpewView();
    return;
  }

  SpewGroup_t* pGroups = GrowSpewGroups(g_pSpewGroups, g_nSpewGroupCount + 1);
  if (pGroups == nullptr) return;  // out of memory already reported by the allocator
  __atomic_store_n(&g_pSpewGroups, pGroups, __ATOMIC_RELAXED);
  if (nInsert < g_nSpewGroupCount)
    memmove(&pGroups[nInsert + 1], &pGroups[nInsert],
            sizeof(SpewGroup_t) * static_cast<size_t>(g_nSpewGroupCount - nInsert));

  SpewGroup_t& group = pGroups[nInsert];
  memset(group.m_szGroupName, 0, sizeof(group.m_szGroupName));
  memcpy(group.m_szGroupName, pGroupName, strlen(pGroupName));
  group.m_nSpewLevel = spewLevel;
  group.m_nLogLevel = logLevel;
  __atomic_store_n(&g_nSpewGroupCount, g_nSpewGroupCount + 1, __ATOMIC_RELAXED);
  PublishSpewView();
}

// The conditional changes: the test and the change are one step under the
// activation lock.
void ActivateIfLevelsStillAre(const char* pszGroupName, int expectedSpewLevel, const int* pExpectedLogLevel,
                              int newSpewLevel, int newLogLevel) {
  SpewActivationHold hold;
  int i = FindSpewGroup(pszGroupName, nullptr);
  if (i >= 0 && g_pSpewGroups[i].m_nSpewLevel == expectedSpewLevel &&
      (pExpectedLogLevel == nullptr || g_pSpewGroups[i].m_nLogLevel == *pExpectedLogLevel))
    ActivateLocked(pszGroupName, false, newSpewLevel, newLogLevel);
}

// The profiled form of the group check: runs only while at least one profile
// is running, so that IsSpewActive itself costs one load and one branch more
// than the lookup. The profiler wraps the lookup in its scope here.
__attribute__((noinline)) bool IsSpewActiveProfiled(const char* pszGroupName, int level) {
  KPROF_SCOPE("IsSpewActive", 0, QuarlKProf::KPROF_BUDGETGROUP_LOGWRITER, 4);
  return IsSpewActiveLookup(pszGroupName, level);
}

// The check every group-filtered entry point makes; called directly (not
// through the exported symbol) so the rejection of an inactive group is as
// cheap as the lookup.
inline bool SpewGroupActive(const char* pszGroupName, int level) {
  if (__builtin_expect(__atomic_load_n(&g_KProfProfilesRunningCount, __ATOMIC_RELAXED) != 0, 0))
    return IsSpewActiveProfiled(pszGroupName, level);
  return IsSpewActiveLookup(pszGroupName, level);
}

}  // namespace

void PlinthResetTestFailedFlag() { StoreRelaxed(g_bTestFailed, false); }

void SpewGroups_ResetForTest() {
  SpewGroup_t* pGroups = nullptr;
  {
    SpewActivationHold hold;
    pGroups = g_pSpewGroups;
    g_pSpewGroups = nullptr;
    __atomic_store_n(&g_nSpewGroupCount, 0, __ATOMIC_RELAXED);
    g_nDefaultSpewLevel = 0;
    g_nDefaultLogLevel = 0;
    PublishSpewView();
  }
  if (pGroups) g_pMemAllocQuarl->Free(pGroups);
}

// ===========================================================================
// 4. Spew entry points
// ===========================================================================
extern "C" {

SpewResult SpewDefaultVerdict(SpewKind kind) {
  switch (kind) {
    case SPEWKIND_ASSERT:
      return SPEW_BREAK;
    case SPEWKIND_ERROR:
      return SPEW_ABORT;
    default:
      return SPEW_PROCEED;
  }
}

void SpewOutputFunc(SpewOutputCallback func) {
  IgnoreSpewSignalsOnce();
  __atomic_store_n(&g_pfnSpewOutput, func ? func : DefaultSpewFunc, __ATOMIC_RELEASE);
}

SpewOutputCallback GetSpewOutputFunc(void) { return CurrentOutputFunc(); }

void SetFlushLogFunc(FlushLogCallback func) { __atomic_store_n(&g_pfnFlushLog, func, __ATOMIC_RELEASE); }

void CallFlushLogFunc(void) {
  FlushLogCallback func = __atomic_load_n(&g_pfnFlushLog, __ATOMIC_ACQUIRE);
  if (func) func();
}

void SetAssertFailedNotifyFunc(AssertFailedNotifyCallback func) {
  __atomic_store_n(&g_pfnAssertFailedNotify, func, __ATOMIC_RELEASE);
}

void CallAssertFailedNotifyFunc(void) {
  AssertFailedNotifyCallback func = __atomic_load_n(&g_pfnAssertFailedNotify, __ATOMIC_ACQUIRE);
  if (func) func();
}

void _SpewInfo(int kind, const char* pszFile, int line) {
  StoreRelaxed(g_nSpewSiteKind, static_cast<int32>(kind));
  StoreRelaxed(g_pszSpewSiteFile, pszFile);
  StoreRelaxed(g_nSpewSiteLine, static_cast<int32>(line));
}

SpewResult _SpewMessageType(int kind, const char* pszFormat, va_list args) {
  if (kind == SPEWKIND_ASSERT || kind == SPEWKIND_ERROR) StoreRelaxed(g_bTestFailed, true);

  // The text is formatted on the caller's stack before the spew lock is
  // taken: formatting reads nothing the lock guards, and threads that spew at
  // once then format side by side and hold the lock only while the output
  // function runs and its verdict is handled. The order in which messages
  // reach the output function is the order in which their threads took the
  // lock, as before.
  char szBuf[SPEW_MESSAGE_BUFFER_SIZE];
  if (pszFormat == nullptr) {
    // No format is treated as a format the formatter rejects.
    return SPEW_ABORT;
  }
  // Every caller starts args; the analyzer's va_list tracking misreports it.
  // NOLINTBEGIN(clang-analyzer-valist.Uninitialized)
  if (kind == SPEWKIND_ASSERT) {
    const char* pszFile = LoadRelaxed(g_pszSpewSiteFile);
    int nPrefix = snprintf(szBuf, kFormatLimit, "%s (%d) : ", pszFile ? pszFile : "(null)",
                           static_cast<int>(LoadRelaxed(g_nSpewSiteLine)));
    if (nPrefix < 0) return SPEW_ABORT;
    // A prefix longer than the buffer is cut; the message then gets what is
    // left (possibly nothing) and the newline still goes right after the text.
    if (nPrefix > kFormatLimit - 1) nPrefix = kFormatLimit - 1;
    int nText = vsnprintf(szBuf + nPrefix, static_cast<size_t>(kFormatLimit - nPrefix), pszFormat, args);
    if (nText < 0) return SPEW_ABORT;
    // nText may be close to INT_MAX (a huge field width): compare before
    // adding so that the sum cannot overflow.
    int nEnd = nText > kFormatLimit - 1 - nPrefix ? kFormatLimit - 1 : nPrefix + nText;
    szBuf[nEnd] = '\n';
    szBuf[nEnd + 1] = '\0';
  } else if (vsnprintf(szBuf, kFormatLimit, pszFormat, args) < 0) {
    return SPEW_ABORT;
  }
  // NOLINTEND(clang-analyzer-valist.Uninitialized)

  // The length for the log tail is taken before the lock as well.
  size_t cbText = strlen(szBuf);
  SpewLockHold hold(SpewLock());
  SpewLogTail_Append(szBuf, cbText);  // the crash dump's copy of the last output
  SpewResult result = CurrentOutputFunc()(static_cast<SpewKind>(kind), szBuf);
  if (result == SPEW_BREAK) {
    if (kind != SPEWKIND_ASSERT) PlinthBreakpointTrap();
  } else if (result == SPEW_ABORT) {
    // The abort line goes through the spew path again (the lock is ours). An
    // output function that answers SPEW_ABORT to that line too would recurse
    // without end; the nested verdict ends the process at once instead.
    // An output function that throws from that line must not stop the
    // process from ending.
    if (!g_bEmittingAbortLine) {
      g_bEmittingAbortLine = true;
      try {
        _DMsg("console", 1, "Exiting on SPEW_ABORT\n");
      } catch (...) {
      }
    }
    PlinthExitProcess(1);
  }
  return result;
}

SpewResult _SpewMessage(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  SpewResult result = _SpewMessageType(LoadRelaxed(g_nSpewSiteKind), pszFormat, args);
  va_end(args);
  return result;
}

SpewResult _DSpewMessage(const char* pszGroupName, int level, const char* pszFormat, ...) {
  if (!SpewGroupActive(pszGroupName, level)) return SPEW_PROCEED;
  va_list args;
  va_start(args, pszFormat);
  SpewResult result = _SpewMessageType(LoadRelaxed(g_nSpewSiteKind), pszFormat, args);
  va_end(args);
  return result;
}

#define PLINTH_SPEW_ENTRY(name, kind)        \
  void name(const char* pszFormat, ...) {    \
    va_list args;                            \
    va_start(args, pszFormat);               \
    _SpewMessageType(kind, pszFormat, args); \
    va_end(args);                            \
  }
PLINTH_SPEW_ENTRY(Msg, SPEWKIND_MESSAGE)
PLINTH_SPEW_ENTRY(Warning, SPEWKIND_WARNING)
PLINTH_SPEW_ENTRY(Log, SPEWKIND_LOG)
PLINTH_SPEW_ENTRY(Error, SPEWKIND_ERROR)
#undef PLINTH_SPEW_ENTRY

#define PLINTH_GROUP_SPEW_ENTRY(name, kind)                                    \
  void name(const char* pszGroupName, int level, const char* pszFormat, ...) { \
    if (!SpewGroupActive(pszGroupName, level)) return;                         \
    va_list args;                                                              \
    va_start(args, pszFormat);                                                 \
    _SpewMessageType(kind, pszFormat, args);                                   \
    va_end(args);                                                              \
  }
PLINTH_GROUP_SPEW_ENTRY(_DMsg, SPEWKIND_MESSAGE)
PLINTH_GROUP_SPEW_ENTRY(DWarning, SPEWKIND_WARNING)
PLINTH_GROUP_SPEW_ENTRY(DLog, SPEWKIND_LOG)
#undef PLINTH_GROUP_SPEW_ENTRY

void Test_SetFailed(void) { StoreRelaxed(g_bTestFailed, true); }

bool Test_HasFailed(void) { return LoadRelaxed(g_bTestFailed); }

// ===========================================================================
// 5. Group functions
// ===========================================================================
bool IsSpewActive(const char* pszGroupName, int level) { return SpewGroupActive(pszGroupName, level); }

bool IsLogActive(const char* pszGroupName, int level) { return IsLogActiveLookup(pszGroupName, level); }

void SpewAndLogActivate(const char* pGroupName, int spewLevel, int logLevel) {
  // A null name is reported and ignored.
  if (!PLINTH_ASSERT(pGroupName, "pGroupName", kStem, kLineGroupNameNull)) return;

  // A name that does not fit a record is reported and ignored, before the
  // table is touched: storing it cut short could break the order or collide
  // with an existing record. No record can have such a name, so the search
  // would not have found one. The assertion runs before the activation lock
  // is taken, so an output function may itself activate groups.
  bool bDefault = pGroupName[0] == '*' && pGroupName[1] == '\0';
  if (!bDefault && !PLINTH_ASSERT(strlen(pGroupName) < MAX_GROUP_NAME_LENGTH,
                                  "_tcslen( pGroupName ) < MAX_GROUP_NAME_LENGTH", kStem, kLineGroupNameLong))
    return;

  SpewActivationHold hold;
  ActivateLocked(pGroupName, bDefault, spewLevel, logLevel);
}

void SpewActivate(const char* pszGroupName, int level) { SpewAndLogActivate(pszGroupName, level, level); }

void SpewChangeIfStillDefault(const char* pszGroupName, int newLevel, int expectedLevel) {
  if (pszGroupName == nullptr) return;
  ActivateIfLevelsStillAre(pszGroupName, expectedLevel, nullptr, newLevel, newLevel);
}

void SpewAndLogChangeIfStillDefault(const char* pszGroupName, int newSpewLevel, int expectedSpewLevel,
                                    int newLogLevel, int expectedLogLevel) {
  if (pszGroupName == nullptr) return;
  ActivateIfLevelsStillAre(pszGroupName, expectedSpewLevel, &expectedLogLevel, newSpewLevel, newLogLevel);
}

bool GetSpewAndLogLevel(const char* pszGroupName, int* pSpewLevel, int* pLogLevel) {
  int nSpew = 0;
  int nLog = 0;
  int i = -1;
  if (pszGroupName) {
    SpewActivationHold hold;
    i = FindSpewGroup(pszGroupName, nullptr);
    if (i >= 0) {
      nSpew = g_pSpewGroups[i].m_nSpewLevel;
      nLog = g_pSpewGroups[i].m_nLogLevel;
    }
  }
  if (pSpewLevel) *pSpewLevel = nSpew;
  if (pLogLevel) *pLogLevel = nLog;
  return i >= 0;
}

int GetNumberOfSpewAndLogGroups(void) { return __atomic_load_n(&g_nSpewGroupCount, __ATOMIC_RELAXED) + 1; }

bool GetSpewAndLogLevelByGroupIndex(int index, const char** ppszName, int* pSpewLevel, int* pLogLevel) {
  const char* pszName = "";
  int nSpew = 0;
  int nLog = 0;
  bool bFound = true;
  {
    SpewActivationHold hold;
    if (index == 0) {
      pszName = "*";
      nSpew = g_nDefaultSpewLevel;
      nLog = g_nDefaultLogLevel;
    } else if (index > 0 && index <= g_nSpewGroupCount) {
      const SpewGroup_t& group = g_pSpewGroups[index - 1];
      pszName = group.m_szGroupName;
      nSpew = group.m_nSpewLevel;
      nLog = group.m_nLogLevel;
    } else {
      bFound = false;
    }
  }
  if (ppszName) *ppszName = pszName;
  if (pSpewLevel) *pSpewLevel = nSpew;
  if (pLogLevel) *pLogLevel = nLog;
  return bFound;
}

}  // extern "C"

// The group table's one block, as a node of its own.
extern "C" void ValidateSpew(CValidator& validator) {
  validator.Push("Spew globals", nullptr, "Spew Globals");
  validator.ClaimMemory(__atomic_load_n(&g_pSpewGroups, __ATOMIC_RELAXED));
  validator.Pop();
}

// The child of a fork gets the activation lock free whatever the parent held.
// Registered at start-up, after the allocator's handlers: fork runs prepare
// handlers in the reverse order of registration, so it takes this lock before
// the allocator's, the order an activation nests them in (it allocates while
// holding this lock). Registering lazily under the lock could also meet a
// fork that holds the C library's handler list while waiting for this lock.
void PlinthInit_SpewActivation() {
  pthread_atfork(LockSpewActivation, UnlockSpewActivation, UnlockSpewActivation);
}
