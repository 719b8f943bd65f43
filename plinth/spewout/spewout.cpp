// spewout.cpp - ready-made spew outputs: the shared pieces (kind names,
// prefixes, line assembly, output locks, exit handler), the terminal and
// syslog outputs, the chain and the -spew switch. The file output lives in
// spewout_file.cpp.
//
// Divisions, in order:
//   1. kind names, verdicts, the prefix clock and prefixes
//   2. line assembly
//   3. output locks, standard error, the exit handler
//   4. terminal output
//   5. syslog output
//   6. chain
//   7. the -spew switch
//
// Lock order: spew lock (core) -> one output's lock. The chain's lock is held
// only while its table is copied, never while an output runs.
#include "plinth/spewout.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "plinth/platform.h"
#include "plinth/threadtools.h"
#include "base/base.h"
#include "spewout/spewout_private.h"

namespace plinth_spewout {

// ===========================================================================
// 1. Kind names, verdicts, the prefix clock and prefixes
// ===========================================================================
namespace {

const char* const kKindNames[] = {"message", "warning", "assert", "error", "log"};

SpewOutClockFunc g_pfnClock = nullptr;

int64 NowMilliseconds() {
  SpewOutClockFunc func = __atomic_load_n(&g_pfnClock, __ATOMIC_ACQUIRE);
  if (func) return func();
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Decimal digits of an unsigned value; answers the count.
size_t FormatUnsigned(char* pszOut, uint64 value) {
  char ach[24];
  size_t n = 0;
  do {
    ach[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  for (size_t i = 0; i < n; ++i) pszOut[i] = ach[n - 1 - i];
  return n;
}

}  // namespace

size_t FormatPrefix(char* pszOut, uint32 fPrefix, SpewKind kind, ThreadId_t tid, PrefixCache& cache) {
  size_t n = 0;
  if (fPrefix & SPEWOUT_PREFIX_TIME) {
    int64 ms = NowMilliseconds();
    // Floor division, so a clock before 1970 still gives a valid time.
    int64 second = ms / 1000;
    int64 milli = ms % 1000;
    if (milli < 0) {
      milli += 1000;
      second -= 1;
    }
    if (!cache.m_bValid || cache.m_nSecond != second) {
      time_t t = static_cast<time_t>(second);
      struct tm tmUtc;
      size_t cch = 0;
      if (gmtime_r(&t, &tmUtc))
        cch = strftime(cache.m_szDate, sizeof(cache.m_szDate), "%Y-%m-%dT%H:%M:%S", &tmUtc);
      if (cch == 0)
        cch = static_cast<size_t>(
            snprintf(cache.m_szDate, sizeof(cache.m_szDate), "@%lld", static_cast<long long>(second)));
      cache.m_cchDate = cch < sizeof(cache.m_szDate) ? cch : sizeof(cache.m_szDate) - 1;
      cache.m_nSecond = second;
      cache.m_bValid = true;
    }
    memcpy(pszOut + n, cache.m_szDate, cache.m_cchDate);
    n += cache.m_cchDate;
    pszOut[n++] = '.';
    pszOut[n++] = static_cast<char>('0' + milli / 100);
    pszOut[n++] = static_cast<char>('0' + milli / 10 % 10);
    pszOut[n++] = static_cast<char>('0' + milli % 10);
    pszOut[n++] = 'Z';
    pszOut[n++] = ' ';
  }
  if (fPrefix & SPEWOUT_PREFIX_THREAD) {
    pszOut[n++] = '[';
    n += FormatUnsigned(pszOut + n, tid);
    pszOut[n++] = ']';
    pszOut[n++] = ' ';
  }
  if (fPrefix & SPEWOUT_PREFIX_KIND) {
    const char* pszName = SpewKindName(kind);
    if (pszName) {
      size_t cch = strlen(pszName);
      memcpy(pszOut + n, pszName, cch);
      n += cch;
    } else {
      memcpy(pszOut + n, "kind", 4);
      n += 4;
      if (kind < 0) {
        pszOut[n++] = '-';
        n += FormatUnsigned(pszOut + n, static_cast<uint64>(-static_cast<int64>(kind)));
      } else {
        n += FormatUnsigned(pszOut + n, static_cast<uint64>(kind));
      }
    }
    pszOut[n++] = ':';
    pszOut[n++] = ' ';
  }
  return n;
}

// ===========================================================================
// 2. Line assembly
//
// Slots keep their 16 KiB allocation when the line ends, so a thread that
// prints in pieces (a profiler report) allocates once. The fast path, no
// piece pending anywhere, does not look at the slots at all.
// ===========================================================================
PendingLine* LineAssembler::Find(ThreadId_t tid) {
  for (PendingLine* pLine : m_rgpSlots)
    if (pLine && pLine->m_tid == tid) return pLine;
  return nullptr;
}

void LineAssembler::Release(PendingLine* pLine) {
  pLine->m_tid = 0;
  pLine->m_cb = 0;
  pLine->m_bContinued = false;
  --m_nActive;
}

void LineAssembler::End(CLineSink& sink, PendingLine* pLine) {
  if (pLine->m_cb || pLine->m_bContinued)
    sink.WriteLine(pLine->m_tid, pLine->m_kind, !pLine->m_bContinued, pLine->m_ach, pLine->m_cb, nullptr, 0,
                   true);
  Release(pLine);
}

PendingLine* LineAssembler::Acquire(CLineSink& sink, ThreadId_t tid, SpewKind kind) {
  PendingLine* pFree = nullptr;
  PendingLine** ppEmpty = nullptr;
  PendingLine* pOldest = nullptr;
  for (PendingLine*& pSlot : m_rgpSlots) {
    if (pSlot == nullptr) {
      if (!ppEmpty) ppEmpty = &pSlot;
    } else if (pSlot->m_tid == 0) {
      if (!pFree) pFree = pSlot;
    } else if (!pOldest || pSlot->m_nAge < pOldest->m_nAge) {
      pOldest = pSlot;
    }
  }
  if (!pFree && ppEmpty) {
    // The C heap, not the process allocator: an allocator that reports
    // through spew must not be entered from inside an output.
    pFree = static_cast<PendingLine*>(malloc(sizeof(PendingLine)));
    if (pFree) {
      pFree->m_tid = 0;
      *ppEmpty = pFree;
    }
  }
  if (!pFree && pOldest) {
    End(sink, pOldest);
    pFree = pOldest;
  }
  if (!pFree) return nullptr;
  pFree->m_tid = tid;
  pFree->m_kind = kind;
  pFree->m_bContinued = false;
  pFree->m_cb = 0;
  pFree->m_nAge = m_nNextAge++;
  ++m_nActive;
  return pFree;
}

void LineAssembler::Feed(CLineSink& sink, SpewKind kind, const char* pszText, bool bWriteThrough) {
  ThreadId_t tid = ThreadGetCurrentId();
  PendingLine* pLine = m_nActive ? Find(tid) : nullptr;
  if (pLine && pLine->m_kind != kind) {
    End(sink, pLine);
    pLine = nullptr;
  }
  const char* psz = pszText;
  for (const char* pszNewline; (pszNewline = strchr(psz, '\n')) != nullptr; psz = pszNewline + 1) {
    size_t cb = static_cast<size_t>(pszNewline - psz);
    if (pLine) {
      sink.WriteLine(tid, kind, !pLine->m_bContinued, pLine->m_ach, pLine->m_cb, psz, cb, true);
      Release(pLine);
      pLine = nullptr;
    } else {
      sink.WriteLine(tid, kind, true, psz, cb, nullptr, 0, true);
    }
  }
  size_t cbRest = strlen(psz);
  if (cbRest) {
    if (!pLine) pLine = Acquire(sink, tid, kind);
    if (!pLine) {
      // No memory for a pending piece: write it as the start of a line.
      sink.WriteLine(tid, kind, true, psz, cbRest, nullptr, 0, false);
    } else if (pLine->m_cb + cbRest > sizeof(pLine->m_ach)) {
      sink.WriteLine(tid, kind, !pLine->m_bContinued, pLine->m_ach, pLine->m_cb, psz, cbRest, false);
      pLine->m_cb = 0;
      pLine->m_bContinued = true;
    } else {
      memcpy(pLine->m_ach + pLine->m_cb, psz, cbRest);
      pLine->m_cb += cbRest;
    }
  }
  // The process may end right after an error (or stop in a debugger after an
  // assertion): what this thread has pending goes out now.
  if (pLine && pLine->m_cb && (bWriteThrough || kind == SPEWKIND_ERROR || kind == SPEWKIND_ASSERT)) {
    sink.WriteLine(tid, kind, !pLine->m_bContinued, pLine->m_ach, pLine->m_cb, nullptr, 0, false);
    pLine->m_cb = 0;
    pLine->m_bContinued = true;
  }
}

void LineAssembler::EndAll(CLineSink& sink) {
  if (!m_nActive) return;
  // Oldest first, so lines keep the order in which they were started.
  for (;;) {
    PendingLine* pOldest = nullptr;
    for (PendingLine* pSlot : m_rgpSlots)
      if (pSlot && pSlot->m_tid && (!pOldest || pSlot->m_nAge < pOldest->m_nAge)) pOldest = pSlot;
    if (!pOldest) break;
    End(sink, pOldest);
  }
}

// ===========================================================================
// 3. Output locks, standard error, the exit handler
// ===========================================================================
bool OutputLock::Lock() {
  ThreadId_t tid = ThreadGetCurrentId();
  if (__atomic_load_n(&m_tidOwner, __ATOMIC_RELAXED) == tid) return false;
  pthread_mutex_lock(&m_mutex);
  __atomic_store_n(&m_tidOwner, tid, __ATOMIC_RELAXED);
  return true;
}

void OutputLock::Unlock() {
  __atomic_store_n(&m_tidOwner, 0, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&m_mutex);
}

void WriteStderr(const void* pv, size_t cb) {
  const char* pch = static_cast<const char*>(pv);
  int nSavedErrno = errno;
  while (cb) {
    ssize_t n = write(STDERR_FILENO, pch, cb);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    pch += n;
    cb -= static_cast<size_t>(n);
  }
  errno = nSavedErrno;
}

namespace {

void TerminalAtExit();
void SyslogAtExit();

int32 g_nExitHandlerState = 0;  // 0 = not registered, 1 = registered
bool g_bOutputsExiting = false;

void OutputsAtExit() {
  __atomic_store_n(&g_bOutputsExiting, true, __ATOMIC_RELAXED);
  TerminalAtExit();
  SyslogAtExit();
  FileOutputAtExit();
}

}  // namespace

bool OutputsExiting() { return __atomic_load_n(&g_bOutputsExiting, __ATOMIC_RELAXED); }

void EnsureExitHandler() {
  if (__atomic_load_n(&g_nExitHandlerState, __ATOMIC_ACQUIRE)) return;
  int32 expected = 0;
  if (__atomic_compare_exchange_n(&g_nExitHandlerState, &expected, 1, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE))
    PlinthAtExit(OutputsAtExit);
}

// ===========================================================================
// 4. Terminal output
// ===========================================================================
namespace {

const char* const kKindColours[] = {nullptr, "\033[33m", "\033[1;35m", "\033[1;31m", "\033[36m"};
const char kColourReset[] = "\033[0m";

struct TerminalState {
  OutputLock m_lock;
  bool m_bConfigured;
  SpewOutTerminalSettings m_settings;
  bool m_bColourOut;
  bool m_bColourErr;
  bool m_bFlushNext;  // the last message was an assertion or error
  PrefixCache m_prefix;
  LineAssembler m_lines;
};
TerminalState g_terminal = {{PTHREAD_MUTEX_INITIALIZER, 0}, false, {}, false, false, false, {}, {}};

bool NoColorRequested() {
  const char* psz = getenv("NO_COLOR");
  return psz && psz[0];
}

bool DecideColour(int32 eColour, FILE* pStream) {
  if (eColour == SPEWOUT_COLOUR_ALWAYS) return true;
  if (eColour != SPEWOUT_COLOUR_AUTO) return false;
  int fd = fileno(pStream);
  return fd >= 0 && isatty(fd) && !NoColorRequested();
}

FILE* TerminalOut() { return g_terminal.m_settings.m_pOut ? g_terminal.m_settings.m_pOut : stdout; }
FILE* TerminalErr() { return g_terminal.m_settings.m_pErr ? g_terminal.m_settings.m_pErr : stderr; }

bool IsProblemKind(SpewKind kind) {
  return kind == SPEWKIND_WARNING || kind == SPEWKIND_ASSERT || kind == SPEWKIND_ERROR;
}

class CTerminalSink : public CLineSink {
 public:
  void WriteLine(ThreadId_t tid, SpewKind kind, bool bPrefix, const char* pA, size_t cbA, const char* pB,
                 size_t cbB, bool bNewline) override {
    TerminalState& t = g_terminal;
    bool bErr = t.m_settings.m_bProblemsToErr && IsProblemKind(kind);
    FILE* pStream = bErr ? TerminalErr() : TerminalOut();
    bool bColour = bErr ? t.m_bColourErr : t.m_bColourOut;
    const char* pszColour = bColour && kind >= 0 && kind <= SPEWKIND_LOG ? kKindColours[kind] : nullptr;

    char achPrefix[kPrefixMax + 16];
    size_t cbPrefix = 0;
    if (pszColour) {
      size_t cch = strlen(pszColour);
      memcpy(achPrefix, pszColour, cch);
      cbPrefix = cch;
    }
    if (bPrefix)
      cbPrefix += FormatPrefix(achPrefix + cbPrefix, t.m_settings.m_fPrefix, kind, tid, t.m_prefix);

    // The stream's own lock keeps the line whole against other stdio users.
    flockfile(pStream);
    if (cbPrefix) fwrite_unlocked(achPrefix, 1, cbPrefix, pStream);
    if (cbA) fwrite_unlocked(pA, 1, cbA, pStream);
    if (cbB) fwrite_unlocked(pB, 1, cbB, pStream);
    if (pszColour) fwrite_unlocked(kColourReset, 1, sizeof(kColourReset) - 1, pStream);
    if (bNewline) fputc_unlocked('\n', pStream);
    funlockfile(pStream);
  }
};

// Called with the terminal lock held.
void TerminalApply(const SpewOutTerminalSettings& settings) {
  TerminalState& t = g_terminal;
  t.m_settings = settings;
  t.m_bColourOut = DecideColour(settings.m_eColour, TerminalOut());
  t.m_bColourErr = DecideColour(settings.m_eColour, TerminalErr());
  t.m_bConfigured = true;
}

void TerminalFlushStreams() {
  fflush(TerminalOut());
  if (g_terminal.m_settings.m_bProblemsToErr) fflush(TerminalErr());
}

void TerminalAtExit() {
  OutputLockHold hold(g_terminal.m_lock);
  if (!hold.Held()) return;
  CTerminalSink sink;
  g_terminal.m_lines.EndAll(sink);
  if (g_terminal.m_bConfigured) TerminalFlushStreams();
}

// ===========================================================================
// 5. Syslog output
// ===========================================================================
struct SyslogState {
  OutputLock m_lock;
  bool m_bConfigured;
  SpewOutSyslogSettings m_settings;
  char m_szIdent[64];
  LineAssembler m_lines;
  // A record is one line: pending piece plus the rest of the line.
  char m_achRecord[SPEWOUT_PENDING_MAX + SPEW_MESSAGE_BUFFER_SIZE + 1];
};
SyslogState g_syslog = {{PTHREAD_MUTEX_INITIALIZER, 0}, false, {}, {}, {}, {}};

int SyslogPriority(SpewKind kind) {
  switch (kind) {
    case SPEWKIND_MESSAGE:
    case SPEWKIND_LOG:
      return LOG_INFO;
    case SPEWKIND_WARNING:
      return LOG_WARNING;
    case SPEWKIND_ASSERT:
      return LOG_CRIT;
    case SPEWKIND_ERROR:
      return LOG_ERR;
    default:
      return LOG_NOTICE;
  }
}

class CSyslogSink : public CLineSink {
 public:
  void WriteLine(ThreadId_t /*tid*/, SpewKind kind, bool /*bPrefix*/, const char* pA, size_t cbA,
                 const char* pB, size_t cbB, bool /*bNewline*/) override {
    SyslogState& s = g_syslog;
    size_t cbMax = sizeof(s.m_achRecord) - 1;
    if (cbA > cbMax) cbA = cbMax;
    if (cbB > cbMax - cbA) cbB = cbMax - cbA;
    if (cbA + cbB == 0) return;
    memcpy(s.m_achRecord, pA, cbA);
    if (cbB) memcpy(s.m_achRecord + cbA, pB, cbB);
    s.m_achRecord[cbA + cbB] = '\0';
    int priority = SyslogPriority(kind) | s.m_settings.m_nFacility;
    if (s.m_settings.m_pfnSink)
      s.m_settings.m_pfnSink(priority, s.m_achRecord);
    else
      syslog(priority, "%s", s.m_achRecord);
  }
};

void SyslogAtExit() {
  OutputLockHold hold(g_syslog.m_lock);
  if (!hold.Held()) return;
  CSyslogSink sink;
  g_syslog.m_lines.EndAll(sink);
}

// ===========================================================================
// 6. Chain
// ===========================================================================
struct ChainEntry {
  SpewOutputCallback m_pfn;
  uint32 m_fKinds;
};
struct ChainState {
  pthread_mutex_t m_mutex;
  int m_nEntries;
  ChainEntry m_rgEntries[SPEWOUT_CHAIN_MAX];
};
ChainState g_chain = {PTHREAD_MUTEX_INITIALIZER, 0, {}};

// ===========================================================================
// 7. The -spew switch
// ===========================================================================
const char kSwitchName[] = "-spew";
const char kSwitchEnv[] = "PLINTH_SPEW";

bool IsBlank(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

void Trim(const char*& pBegin, const char*& pEnd) {
  while (pBegin < pEnd && IsBlank(*pBegin)) ++pBegin;
  while (pEnd > pBegin && IsBlank(pEnd[-1])) --pEnd;
}

// A decimal int: optional sign, at least one digit, nothing else.
bool ParseLevel(const char* pBegin, const char* pEnd, int* pLevel) {
  const char* p = pBegin;
  bool bNegative = false;
  if (p < pEnd && (*p == '+' || *p == '-')) bNegative = *p++ == '-';
  if (p == pEnd) return false;
  int64 value = 0;
  for (; p < pEnd; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > static_cast<int64>(INT_MAX) + 1) return false;
  }
  if (bNegative) value = -value;
  if (value < INT_MIN || value > INT_MAX) return false;
  *pLevel = static_cast<int>(value);
  return true;
}

void WarnBadEntry(const char* pszSource, const char* pBegin, const char* pEnd, const char* pszWhy) {
  Warning("%s: ignoring \"%.*s\": %s\n", pszSource, static_cast<int>(pEnd - pBegin), pBegin, pszWhy);
}

// Applies one entry [pBegin, pEnd) (not yet trimmed); false when it is bad.
bool ApplyEntry(const char* pszSource, const char* pBegin, const char* pEnd) {
  const char* pEntryBegin = pBegin;
  const char* pEntryEnd = pEnd;
  Trim(pEntryBegin, pEntryEnd);
  if (pEntryBegin == pEntryEnd) {
    Warning("%s: ignoring an empty entry\n", pszSource);
    return false;
  }
  const char* pEquals =
      static_cast<const char*>(memchr(pEntryBegin, '=', static_cast<size_t>(pEntryEnd - pEntryBegin)));
  if (!pEquals) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "expected GROUP=LEVEL");
    return false;
  }
  const char* pGroupBegin = pEntryBegin;
  const char* pGroupEnd = pEquals;
  Trim(pGroupBegin, pGroupEnd);
  const char* pLevelBegin = pEquals + 1;
  const char* pLevelEnd = pEntryEnd;
  Trim(pLevelBegin, pLevelEnd);
  size_t cchGroup = static_cast<size_t>(pGroupEnd - pGroupBegin);
  if (cchGroup == 0) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "the group name is empty");
    return false;
  }
  if (cchGroup >= MAX_GROUP_NAME_LENGTH) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "the group name is longer than 47 characters");
    return false;
  }
  int level = 0;
  if (memchr(pLevelBegin, '=', static_cast<size_t>(pLevelEnd - pLevelBegin))) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "more than one '='");
    return false;
  }
  if (pLevelBegin == pLevelEnd) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "the level is missing");
    return false;
  }
  if (!ParseLevel(pLevelBegin, pLevelEnd, &level)) {
    WarnBadEntry(pszSource, pEntryBegin, pEntryEnd, "the level is not a whole number in the range of int");
    return false;
  }
  char szGroup[MAX_GROUP_NAME_LENGTH];
  memcpy(szGroup, pGroupBegin, cchGroup);
  szGroup[cchGroup] = '\0';
  SpewActivate(szGroup, level);
  return true;
}

}  // namespace
}  // namespace plinth_spewout

using namespace plinth_spewout;

// ===========================================================================
// Exported functions, in the order of the header
// ===========================================================================
extern "C" {

const char* SpewKindName(SpewKind kind) {
  return kind >= 0 && kind <= SPEWKIND_LOG ? kKindNames[kind] : nullptr;
}

// SpewDefaultVerdict lives beside the default output function (dbg.cpp),
// whose answers it gives.

void SpewOutSetClock(SpewOutClockFunc func) { __atomic_store_n(&g_pfnClock, func, __ATOMIC_RELEASE); }

void SpewOutFlush(void) {
  FileOutputFlush();
  OutputLockHold hold(g_terminal.m_lock);
  if (hold.Held() && g_terminal.m_bConfigured) TerminalFlushStreams();
}

// --- Terminal ---------------------------------------------------------------

void SpewOutTerminalDefaults(SpewOutTerminalSettings* pSettings) {
  if (!pSettings) return;
  pSettings->m_pOut = nullptr;
  pSettings->m_pErr = nullptr;
  pSettings->m_bProblemsToErr = false;
  pSettings->m_fPrefix = 0;
  pSettings->m_eColour = SPEWOUT_COLOUR_AUTO;
}

void SpewOutTerminalConfigure(const SpewOutTerminalSettings* pSettings) {
  EnsureExitHandler();
  SpewOutTerminalSettings settings;
  SpewOutTerminalDefaults(&settings);
  if (pSettings) settings = *pSettings;
  OutputLockHold hold(g_terminal.m_lock);
  if (!hold.Held()) return;
  CTerminalSink sink;
  g_terminal.m_lines.EndAll(sink);
  if (g_terminal.m_bConfigured) TerminalFlushStreams();
  TerminalApply(settings);
}

SpewResult SpewOutTerminal(SpewKind kind, const char* pszText) {
  if (!pszText) return SpewDefaultVerdict(kind);
  EnsureExitHandler();
  OutputLockHold hold(g_terminal.m_lock);
  if (!hold.Held()) {
    WriteStderr(pszText, strlen(pszText));
    return SpewDefaultVerdict(kind);
  }
  TerminalState& t = g_terminal;
  if (!t.m_bConfigured) {
    SpewOutTerminalSettings settings;
    SpewOutTerminalDefaults(&settings);
    TerminalApply(settings);
  }
  // After an error the core may print its exit line before it ends the
  // process: that message is written through as well.
  bool bUrgent = kind == SPEWKIND_ASSERT || kind == SPEWKIND_ERROR;
  bool bThrough = bUrgent || t.m_bFlushNext || OutputsExiting();
  CTerminalSink sink;
  t.m_lines.Feed(sink, kind, pszText, bThrough);
  if (bThrough) TerminalFlushStreams();
  t.m_bFlushNext = bUrgent;
  return SpewDefaultVerdict(kind);
}

// --- Syslog -----------------------------------------------------------------

void SpewOutSyslogDefaults(SpewOutSyslogSettings* pSettings) {
  if (!pSettings) return;
  pSettings->m_pszIdent = nullptr;
  pSettings->m_nOptions = LOG_PID;
  pSettings->m_nFacility = LOG_USER;
  pSettings->m_pfnSink = nullptr;
}

void SpewOutSyslogOpen(const SpewOutSyslogSettings* pSettings) {
  EnsureExitHandler();
  SpewOutSyslogSettings settings;
  SpewOutSyslogDefaults(&settings);
  if (pSettings) settings = *pSettings;
  OutputLockHold hold(g_syslog.m_lock);
  if (!hold.Held()) return;
  CSyslogSink sink;
  g_syslog.m_lines.EndAll(sink);
  g_syslog.m_settings = settings;
  g_syslog.m_bConfigured = true;
  // openlog keeps the ident pointer, and given null it keeps the pointer of
  // the call before: after a named ident that would be this buffer, emptied.
  // So a real ident is passed every time, the program's name by default (the
  // C library's own default), and it lives in this output's state.
  snprintf(g_syslog.m_szIdent, sizeof(g_syslog.m_szIdent), "%s",
           settings.m_pszIdent ? settings.m_pszIdent : program_invocation_short_name);
  g_syslog.m_settings.m_pszIdent = g_syslog.m_szIdent;
  if (!settings.m_pfnSink) openlog(g_syslog.m_szIdent, settings.m_nOptions, settings.m_nFacility);
}

SpewResult SpewOutSyslog(SpewKind kind, const char* pszText) {
  if (!pszText) return SpewDefaultVerdict(kind);
  EnsureExitHandler();
  OutputLockHold hold(g_syslog.m_lock);
  if (!hold.Held()) {
    WriteStderr(pszText, strlen(pszText));
    return SpewDefaultVerdict(kind);
  }
  if (!g_syslog.m_bConfigured) {
    SpewOutSyslogDefaults(&g_syslog.m_settings);
    g_syslog.m_bConfigured = true;
  }
  CSyslogSink sink;
  g_syslog.m_lines.Feed(sink, kind, pszText, OutputsExiting());
  return SpewDefaultVerdict(kind);
}

// --- Chain ------------------------------------------------------------------

bool SpewOutChainAdd(SpewOutputCallback func, uint32 fKinds) {
  if (!func || func == SpewOutChain || fKinds == 0) return false;
  pthread_mutex_lock(&g_chain.m_mutex);
  bool bAdded = g_chain.m_nEntries < SPEWOUT_CHAIN_MAX;
  if (bAdded) g_chain.m_rgEntries[g_chain.m_nEntries++] = ChainEntry{func, fKinds};
  pthread_mutex_unlock(&g_chain.m_mutex);
  return bAdded;
}

void SpewOutChainClear(void) {
  pthread_mutex_lock(&g_chain.m_mutex);
  g_chain.m_nEntries = 0;
  pthread_mutex_unlock(&g_chain.m_mutex);
}

SpewResult SpewOutChain(SpewKind kind, const char* pszText) {
  ChainEntry rgEntries[SPEWOUT_CHAIN_MAX];
  pthread_mutex_lock(&g_chain.m_mutex);
  int nEntries = g_chain.m_nEntries;
  memcpy(rgEntries, g_chain.m_rgEntries, sizeof(ChainEntry) * static_cast<size_t>(nEntries));
  pthread_mutex_unlock(&g_chain.m_mutex);

  bool bKnownKind = kind >= 0 && kind <= SPEWKIND_LOG;
  bool bAnswered = false;
  SpewResult result = SpewDefaultVerdict(kind);
  for (int i = 0; i < nEntries; ++i) {
    if (bKnownKind && !(rgEntries[i].m_fKinds & SPEWOUT_KIND_BIT(kind))) continue;
    SpewResult answer = rgEntries[i].m_pfn(kind, pszText);
    if (!bAnswered) {
      result = answer;
      bAnswered = true;
    }
  }
  return result;
}

// --- The -spew switch -------------------------------------------------------

int SpewActivateFromText(const char* pszText, const char* pszSource) {
  if (!pszText) return 0;
  if (!pszSource) pszSource = kSwitchName;
  // A text of blanks alone (an empty PLINTH_SPEW) asks for nothing.
  const char* pszFirst = pszText;
  while (IsBlank(*pszFirst)) ++pszFirst;
  if (*pszFirst == '\0') return 0;
  int nBad = 0;
  const char* p = pszText;
  for (;;) {
    const char* pComma = strchr(p, ',');
    const char* pEnd = pComma ? pComma : p + strlen(p);
    if (!ApplyEntry(pszSource, p, pEnd)) ++nBad;
    if (!pComma) break;
    p = pComma + 1;
  }
  return nBad;
}

int SpewActivateFromSwitches(void) {
  int nBad = 0;
  const char* pszEnv = getenv(kSwitchEnv);
  if (pszEnv) nBad += SpewActivateFromText(pszEnv, kSwitchEnv);
  const char* pszValue = Plat_CommandLineParamValue(kSwitchName);
  if (pszValue) {
    nBad += SpewActivateFromText(pszValue, kSwitchName);
  } else if (Plat_CommandLineParamExists(kSwitchName)) {
    Warning("%s: no value given (expected %s GROUP=LEVEL[,GROUP=LEVEL...])\n", kSwitchName, kSwitchName);
    ++nBad;
  }
  return nBad;
}

}  // extern "C"

namespace plinth_spewout {

// Crash path: the terminal output's pending pieces, written raw (with a
// newline each) to the descriptor of the stream they were bound for, after
// the caller has written out the stream's C buffer.
bool TerminalCrashFlush(bool bLockedElsewhereOk) {
  TerminalState& t = g_terminal;
  const bool bLocked = CrashTryLock(t.m_lock);
  if (!bLocked && !bLockedElsewhereOk) return false;
  if (t.m_bConfigured) {
    // Standard output and error are written by the caller, once.
    FILE* pOut = TerminalOut();
    FILE* pErr = TerminalErr();
    if (pOut != stdout && pOut != stderr) CrashFlushStdio(pOut);
    if (t.m_settings.m_bProblemsToErr && pErr != stdout && pErr != stderr && pErr != pOut)
      CrashFlushStdio(pErr);
  }
  for (PendingLine* pLine : t.m_lines.m_rgpSlots) {
    if (!pLine || !__atomic_load_n(&pLine->m_tid, __ATOMIC_ACQUIRE)) continue;
    size_t cbPiece = pLine->m_cb;
    if (!cbPiece || cbPiece > sizeof(pLine->m_ach)) continue;
    bool bErr = t.m_settings.m_bProblemsToErr && IsProblemKind(pLine->m_kind);
    int fd = (bErr ? TerminalErr() : TerminalOut())->_fileno;
    CrashWriteAll(fd, pLine->m_ach, cbPiece);
    CrashWriteAll(fd, "\n", 1);
    if (bLocked) pLine->m_cb = 0;
  }
  if (bLocked) t.m_lock.Unlock();
  return true;
}

}  // namespace plinth_spewout
