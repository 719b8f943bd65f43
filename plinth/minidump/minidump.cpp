// minidump.cpp - the minidump lock, the writing flags, minidump requests with
// their rate limit, the crash memory reserve, and the listing of the
// assertion sites that asked for a minidump.
//
// Lock order: the minidump lock is taken before the spew lock (everything
// printed under it takes the spew lock inside), never the other way round.
// The writing flags are only touched by a holder of the minidump lock, or by
// code that takes it for the moment; the misuse reports below fire when that
// rule is broken.
#include "plinth/minidump.h"

#include <new>
#include <time.h>

#include "minidump/minidump_private.h"
#include "plinth/dbg.h"
#include "plinth/platform.h"
#include "plinth/threadtools.h"
#include "base/base_lazy.h"

namespace {

const char kStem[] = "minidump";
// Lines the two misuse reports are filed under.
enum : unsigned { kLineSetWithoutLock = 97, kLineClearWithoutLock = 122 };

// Non-fatal requests closer than this to the last accepted one are dropped.
const time_t kNonFatalIntervalSeconds = 10;
// BBlockingGetMiniDumpLock: 1000 retries, 10 ms apart.
const int kBlockingBudgetMs = 10000;
const int kBlockingStepMs = 10;

using QuarlThreadTools::CThreadMutex;

// ---------------------------------------------------------------------------
// The minidump lock: built on first use of any lock operation (thread-safe),
// destroyed at process exit. After that no lock can be had.
// ---------------------------------------------------------------------------
struct MiniDumpLockTag {};
typedef CLazyStatic<CThreadMutex, MiniDumpLockTag> MiniDumpLock_t;

CThreadMutex* MiniDumpLock() { return MiniDumpLock_t::Get(); }

// Guarded by the minidump lock. At most one is true.
bool s_bWritingFatal;
bool s_bWritingNonFatal;

// Plain settings without a lock (relaxed atomics keep concurrent readers
// well defined).
bool s_bFullMemoryOnCrash;
time_t s_tLastNonFatal;
char* s_pCrashMemoryReserve;
bool s_bSetMisuseReported;
bool s_bClearMisuseReported;

// Takes one more hold without waiting; false when another thread has it.
bool TryHold() {
  CThreadMutex* pLock = MiniDumpLock();
  return pLock && pLock->TryLock();
}

void ReleaseHold() {
  CThreadMutex* pLock = MiniDumpLock_t::Peek();
  if (pLock) pLock->Unlock();
}

// Reports the misuse once per process (the flag is raised atomically, so two
// racing offenders still produce one report).
void ReportMisuseOnce(bool& bReported, const char* pszMessage, unsigned nLine) {
  if (__atomic_exchange_n(&bReported, true, __ATOMIC_RELAXED)) return;
  AssertMsgImplementation(CDbgFmtSafeImplT<false>("%s", pszMessage), kStem, nLine);
}

void PrintWrittenEntry(const WrittenMiniDumpEntry_t& entry, void*) {
  struct tm tmWhen = {};
  time_t tWhen = entry.m_tWhen;
  if (!Plat_localtime(&tWhen, &tmWhen)) tmWhen = tm();
  Msg(" - file:%s, line:%u ,time:%04u%02u%02u%02u%02u%02u\n", entry.m_pszFile ? entry.m_pszFile : "(null)",
      entry.m_unLine, static_cast<unsigned>(tmWhen.tm_year + 1900), static_cast<unsigned>(tmWhen.tm_mon + 1),
      static_cast<unsigned>(tmWhen.tm_mday), static_cast<unsigned>(tmWhen.tm_hour),
      static_cast<unsigned>(tmWhen.tm_min), static_cast<unsigned>(tmWhen.tm_sec));
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal.
// ---------------------------------------------------------------------------
void SetWritingMiniDump(bool bFatal) {
  bool bHeld = TryHold();
  if (!bHeld)
    ReportMisuseOnce(s_bSetMisuseReported,
                     "Someone called SetWritingMinidump without holding the minidump lock.",
                     kLineSetWithoutLock);
  __atomic_store_n(&s_bWritingFatal, bFatal, __ATOMIC_RELAXED);
  __atomic_store_n(&s_bWritingNonFatal, !bFatal, __ATOMIC_RELAXED);
  if (bHeld) ReleaseHold();
}

bool MiniDump_FullMemoryOnCrash() { return __atomic_load_n(&s_bFullMemoryOnCrash, __ATOMIC_RELAXED); }

bool MiniDump_HasCrashMemoryReserve() {
  return __atomic_load_n(&s_pCrashMemoryReserve, __ATOMIC_ACQUIRE) != nullptr;
}

extern "C" {

bool BGetMiniDumpLock(void) { return TryHold(); }

bool BBlockingGetMiniDumpLock(void) {
  if (TryHold()) return true;
  if (!MiniDumpLock_t::Peek()) return false;  // torn down at exit
  for (int nBudget = kBlockingBudgetMs;;) {
    QuarlThreadTools::detail::Pause();
    ThreadSleep(kBlockingStepMs);
    nBudget -= kBlockingStepMs;
    if (TryHold()) return true;
    if (nBudget <= 0) return false;
  }
}

void MiniDumpUnlock(void) { ReleaseHold(); }

bool BWritingMiniDump(void) {
  if (!TryHold()) return true;
  bool bWriting = __atomic_load_n(&s_bWritingFatal, __ATOMIC_RELAXED) ||
                  __atomic_load_n(&s_bWritingNonFatal, __ATOMIC_RELAXED);
  ReleaseHold();
  return bWriting;
}

bool BWritingFatalMiniDump(void) {
  if (!TryHold()) return true;
  bool bWriting = __atomic_load_n(&s_bWritingFatal, __ATOMIC_RELAXED);
  ReleaseHold();
  return bWriting;
}

bool BWritingNonFatalMiniDump(void) {
  if (!TryHold()) return true;
  bool bWriting = __atomic_load_n(&s_bWritingNonFatal, __ATOMIC_RELAXED);
  ReleaseHold();
  return bWriting;
}

void ClearWritingMiniDump(void) {
  bool bHeld = TryHold();
  if (!bHeld)
    ReportMisuseOnce(s_bClearMisuseReported,
                     "Someone called ClearWritingMinidump without holding the minidump lock.",
                     kLineClearWithoutLock);
  __atomic_store_n(&s_bWritingFatal, false, __ATOMIC_RELAXED);
  __atomic_store_n(&s_bWritingNonFatal, false, __ATOMIC_RELAXED);
  if (bHeld) ReleaseHold();
}

void WriteMiniDump(const char* pszText, const char* pszFile, int nLine, bool bFullMemory, bool bFatal) {
  if (!bFatal) {
    time_t tNow = time(nullptr);
    if (tNow < __atomic_load_n(&s_tLastNonFatal, __ATOMIC_RELAXED) + kNonFatalIntervalSeconds) return;
    __atomic_store_n(&s_tLastNonFatal, tNow, __ATOMIC_RELAXED);
  }

  if (!BGetMiniDumpLock()) return;
  if (BWritingMiniDump()) {
    MiniDumpUnlock();
    return;
  }

  SetWritingMiniDump(bFatal);
  WriteMiniDumpThroughHandler(pszText, pszFile, nLine, bFullMemory);
  CallFlushLogFunc();
  ClearWritingMiniDump();
  __atomic_store_n(&s_tLastNonFatal, time(nullptr), __ATOMIC_RELAXED);
  MiniDumpUnlock();
}

void EnableCrashingOnCrashes(void) {}

void SetFullMemoryDumpOnCrash(bool bFull) {
  __atomic_store_n(&s_bFullMemoryOnCrash, bFull, __ATOMIC_RELAXED);
}

void AllocateCrashMemoryReserve(unsigned int nBytes) {
  FreeCrashMemoryReserve();
  if (nBytes != 0) s_pCrashMemoryReserve = new (std::nothrow) char[nBytes];
}

void FreeCrashMemoryReserve(void) {
  char* pReserve = __atomic_exchange_n(&s_pCrashMemoryReserve, nullptr, __ATOMIC_ACQ_REL);
  delete[] pReserve;
}

void SpewWrittenMiniDumps(void) {
  WrittenMiniDumps_Ensure();
  Msg("Minidumps written:\n");
  if (!BBlockingGetMiniDumpLock()) return;
  WrittenMiniDumps_ForEach(PrintWrittenEntry, nullptr);
  MiniDumpUnlock();
}

}  // extern "C"
