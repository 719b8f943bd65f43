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

#include <signal.h>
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

using QuarlThreadTools::CThreadSpinLock;

namespace {

// Stem reported by this file's assertions and allocation sites.
const char kStem[] = "dbg";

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
alignas(CThreadSpinLock) unsigned char g_spewLockStorage[sizeof(CThreadSpinLock)];
int32 volatile g_nSpewLockState = 0;

inline CThreadSpinLock& SpewLockObject() { return *reinterpret_cast<CThreadSpinLock*>(g_spewLockStorage); }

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
    new (g_spewLockStorage) CThreadSpinLock();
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
class SpewLockHold {
 public:
  explicit SpewLockHold(CThreadSpinLock& lock) : m_lock(lock) { m_lock.LockForCurrentThread(); }
  ~SpewLockHold() { m_lock.Unlock(); }
  SpewLockHold(const SpewLockHold&) = delete;
  SpewLockHold& operator=(const SpewLockHold&) = delete;

 private:
  CThreadSpinLock& m_lock;
};

// ===========================================================================
// 3. The group table
//
// One flat array of records kept in ascending strcasecmp order, grown by
// exactly one record per new name and never freed. The default group "*" has
// no record; its levels live beside the array. There is no lock: callers
// serialise activations against every other use of the table.
// ===========================================================================
struct SpewGroup_t {
  char m_szGroupName[MAX_GROUP_NAME_LENGTH];
  int32 m_nSpewLevel;
  int32 m_nLogLevel;
};

SpewGroup_t* g_pSpewGroups = nullptr;
int32 g_nSpewGroupCount = 0;
int32 g_nDefaultSpewLevel = 0;
int32 g_nDefaultLogLevel = 0;

// Binary search by strcasecmp. Answers the index of the record or -1; in
// *pnInsert (if given) the position at which a new record keeps the order.
int FindSpewGroup(const char* pszGroupName, int* pnInsert) {
  int low = 0;
  int high = g_nSpewGroupCount - 1;
  const SpewGroup_t* pGroups = g_pSpewGroups;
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

inline bool IsSpewActiveLookup(const char* pszGroupName, int level) {
  if (pszGroupName == nullptr) return g_nDefaultSpewLevel >= level;
  int i = FindSpewGroup(pszGroupName, nullptr);
  return (i >= 0 ? g_pSpewGroups[i].m_nSpewLevel : g_nDefaultSpewLevel) >= level;
}

// Grows the array to exactly nCount records. The first record is allocated
// with site (dbg, 547), later growth reallocates with site (dbg, 539).
SpewGroup_t* GrowSpewGroups(SpewGroup_t* pOld, int nCount) {
  size_t cb = sizeof(SpewGroup_t) * static_cast<size_t>(nCount);
  if (pOld == nullptr) return static_cast<SpewGroup_t*>(g_pMemAllocQuarl->AllocWithSite(cb, kStem, 547));
  return static_cast<SpewGroup_t*>(g_pMemAllocQuarl->ReallocWithSite(pOld, cb, kStem, 539));
}

}  // namespace

// The profiled form of the group check: runs only while at least one profile
// is running, so that IsSpewActive itself costs one load and one branch more
// than the lookup. The profiler wraps the lookup in its scope here.
__attribute__((noinline)) bool IsSpewActiveProfiled(const char* pszGroupName, int level) {
  KPROF_SCOPE("IsSpewActive", 0, QuarlKProf::KPROF_BUDGETGROUP_LOGWRITER, 4);
  return IsSpewActiveLookup(pszGroupName, level);
}

namespace {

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
  SpewGroup_t* pGroups = g_pSpewGroups;
  g_pSpewGroups = nullptr;
  g_nSpewGroupCount = 0;
  g_nDefaultSpewLevel = 0;
  g_nDefaultLogLevel = 0;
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

  SpewLockHold hold(SpewLock());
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

bool IsLogActive(const char* pszGroupName, int level) {
  if (pszGroupName == nullptr) return g_nDefaultLogLevel >= level;
  int i = FindSpewGroup(pszGroupName, nullptr);
  return (i >= 0 ? g_pSpewGroups[i].m_nLogLevel : g_nDefaultLogLevel) >= level;
}

void SpewAndLogActivate(const char* pGroupName, int spewLevel, int logLevel) {
  // A null name is reported and ignored.
  if (!PLINTH_ASSERT(pGroupName, "pGroupName", kStem, 518)) return;

  if (pGroupName[0] == '*' && pGroupName[1] == '\0') {
    g_nDefaultSpewLevel = spewLevel;
    g_nDefaultLogLevel = logLevel;
    return;
  }

  int nInsert = 0;
  int i = FindSpewGroup(pGroupName, &nInsert);
  if (i >= 0) {
    g_pSpewGroups[i].m_nSpewLevel = spewLevel;
    g_pSpewGroups[i].m_nLogLevel = logLevel;
    return;
  }

  // A name that does not fit a record is reported and ignored, before the
  // table is touched: storing it cut short could break the order or collide
  // with an existing record.
  if (!PLINTH_ASSERT(strlen(pGroupName) < MAX_GROUP_NAME_LENGTH,
                     "_tcslen( pGroupName ) < MAX_GROUP_NAME_LENGTH", kStem, 549))
    return;

  SpewGroup_t* pGroups = GrowSpewGroups(g_pSpewGroups, g_nSpewGroupCount + 1);
  if (pGroups == nullptr) return;  // out of memory already reported by the allocator
  g_pSpewGroups = pGroups;
  if (nInsert < g_nSpewGroupCount)
    memmove(&pGroups[nInsert + 1], &pGroups[nInsert],
            sizeof(SpewGroup_t) * static_cast<size_t>(g_nSpewGroupCount - nInsert));
  ++g_nSpewGroupCount;

  SpewGroup_t& group = pGroups[nInsert];
  memset(group.m_szGroupName, 0, sizeof(group.m_szGroupName));
  memcpy(group.m_szGroupName, pGroupName, strlen(pGroupName));
  group.m_nSpewLevel = spewLevel;
  group.m_nLogLevel = logLevel;
}

void SpewActivate(const char* pszGroupName, int level) { SpewAndLogActivate(pszGroupName, level, level); }

void SpewChangeIfStillDefault(const char* pszGroupName, int newLevel, int expectedLevel) {
  if (pszGroupName == nullptr) return;
  int i = FindSpewGroup(pszGroupName, nullptr);
  if (i >= 0 && g_pSpewGroups[i].m_nSpewLevel == expectedLevel)
    SpewAndLogActivate(pszGroupName, newLevel, newLevel);
}

void SpewAndLogChangeIfStillDefault(const char* pszGroupName, int newSpewLevel, int expectedSpewLevel,
                                    int newLogLevel, int expectedLogLevel) {
  if (pszGroupName == nullptr) return;
  int i = FindSpewGroup(pszGroupName, nullptr);
  if (i >= 0 && g_pSpewGroups[i].m_nSpewLevel == expectedSpewLevel &&
      g_pSpewGroups[i].m_nLogLevel == expectedLogLevel)
    SpewAndLogActivate(pszGroupName, newSpewLevel, newLogLevel);
}

bool GetSpewAndLogLevel(const char* pszGroupName, int* pSpewLevel, int* pLogLevel) {
  int i = pszGroupName ? FindSpewGroup(pszGroupName, nullptr) : -1;
  int nSpew = i >= 0 ? g_pSpewGroups[i].m_nSpewLevel : 0;
  int nLog = i >= 0 ? g_pSpewGroups[i].m_nLogLevel : 0;
  if (pSpewLevel) *pSpewLevel = nSpew;
  if (pLogLevel) *pLogLevel = nLog;
  return i >= 0;
}

int GetNumberOfSpewAndLogGroups(void) { return g_nSpewGroupCount + 1; }

bool GetSpewAndLogLevelByGroupIndex(int index, const char** ppszName, int* pSpewLevel, int* pLogLevel) {
  const char* pszName = "";
  int nSpew = 0;
  int nLog = 0;
  bool bFound = true;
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
  if (ppszName) *ppszName = pszName;
  if (pSpewLevel) *pSpewLevel = nSpew;
  if (pLogLevel) *pLogLevel = nLog;
  return bFound;
}

}  // extern "C"

// The group table's one block, as a node of its own.
extern "C" void ValidateSpew(CValidator& validator) {
  validator.Push("Spew globals", nullptr, "Spew Globals");
  validator.ClaimMemory(g_pSpewGroups);
  validator.Pop();
}
