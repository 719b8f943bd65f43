// spewout.cpp - ready-made spew outputs: the shared pieces (kind names,
// prefixes, line assembly, output locks, exit handler) and the chain. The
// terminal and syslog outputs live in spewout_stream.cpp, the file output in
// spewout_file.cpp, the -spew switch in spewout_switch.cpp.
//
// Divisions, in order:
//   1. kind names, verdicts, the prefix clock and prefixes
//   2. line assembly
//   3. output locks, standard error, the exit handler
//   4. chain
//
// Lock order: spew lock (core) -> one output's lock. The chain's lock is held
// only while its table is copied, never while an output runs.
#include "plinth/spewout.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "plinth/threadtools.h"
#include "base/base.h"
#include "base/base_decimal.h"
#include "base/base_sys.h"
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
    n += PlinthFormatDecimal(pszOut + n, tid);
    pszOut[n++] = ']';
    pszOut[n++] = ' ';
  }
  if (fPrefix & SPEWOUT_PREFIX_KIND) {
    const char* pszName = SpewKindName(kind);
    if (pszName) {
      size_t cch = strlen(pszName);
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the prefix is counted, never a C string
      memcpy(pszOut + n, pszName, cch);
      n += cch;
    } else {
      memcpy(pszOut + n, "kind", 4);  // NOLINT(bugprone-not-null-terminated-result): as above
      n += 4;
      if (kind < 0) {
        pszOut[n++] = '-';
        n += PlinthFormatDecimal(pszOut + n, static_cast<uint64>(-static_cast<int64>(kind)));
      } else {
        n += PlinthFormatDecimal(pszOut + n, static_cast<uint64>(kind));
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
  const int nSavedErrno = errno;
  plinth::WriteFull(STDERR_FILENO, pv, cb);
  errno = nSavedErrno;
}

namespace {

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
// 4. Chain
// ===========================================================================
namespace {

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
}  // extern "C"
