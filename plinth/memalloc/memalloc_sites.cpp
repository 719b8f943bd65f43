// memstd_sites.cpp - allocation-site statistics of the standard allocator.
//
// One process-wide table maps a live block's address to the site that asked
// for it (interned file name, line) and its requested size. The table and its
// recursive spin lock are built by PlinthInit_SiteStats at load; the file-name
// intern table and its own lock are built on first use. Every container here
// takes its memory from the C library heap directly (HeapAllocator below),
// never through the global operator new: a host may route that through the
// allocator these tables serve, and recording would then re-enter a table in
// the middle of changing it.
//
// Lock order: an intern finishes before the site lock is taken, so the two
// locks are never held together. The site lock is recursive: a thread that
// holds it may allocate (and so record) again. Msg is called only after the
// site lock has been released.
//
// At process exit the teardown releases both tables (the interned copies are
// kept: pointers to them may still be printed). From then on every operation
// here does nothing, because other modules' exit handlers still allocate and
// free through the allocator.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memalloc/memalloc_private.h"
#include "plinth/dbg.h"
#include "plinth/threadtools.h"
#include "plinth/validator.h"
#include "base/base.h"

using plinth_memstd::HeapAllocator;
using QuarlThreadTools::CAutoLockT;
using QuarlThreadTools::CThreadSpinLock;

namespace {

// Room reserved on the first record into an empty table, so a busy program
// does not rehash over and over.
const size_t kSiteReserve = 100000;

struct SiteRecord_t {
  const char* m_pszFile;  // interned copy
  int32 m_nLine;
  size_t m_nSize;
};

typedef std::unordered_map<void*, SiteRecord_t, std::hash<void*>, std::equal_to<void*>,
                           HeapAllocator<std::pair<void* const, SiteRecord_t>>>
    SiteTable_t;
// Running figures of each site, kept beside the block table under its lock.
struct SiteRunning_t {
  uint64 m_nLiveBytes = 0;
  uint64 m_nLiveBlocks = 0;
  uint64 m_nPeakBytes = 0;
  uint64 m_nAllocations = 0;
};
typedef std::pair<const char*, int32> SiteKey_t;
struct SiteKeyHash {
  size_t operator()(const SiteKey_t& key) const {
    return std::hash<const void*>()(key.first) ^
           (static_cast<size_t>(static_cast<uint32>(key.second)) * 0x9E3779B97F4A7C15ull);
  }
};
typedef std::unordered_map<SiteKey_t, SiteRunning_t, SiteKeyHash, std::equal_to<SiteKey_t>,
                           HeapAllocator<std::pair<const SiteKey_t, SiteRunning_t>>>
    SiteFigures_t;

typedef std::unordered_map<const char*, const char*, std::hash<const char*>, std::equal_to<const char*>,
                           HeapAllocator<std::pair<const char* const, const char*>>>
    InternTable_t;

// ---------------------------------------------------------------------------
// Site table and lock: storage constructed by PlinthInit_SiteStats.
// g_bSiteTableLive is set once both are built and cleared (under the lock) by
// the exit teardown. The lock itself is never destroyed, so a late caller
// that saw the flag set can still take it and find the flag cleared.
// ---------------------------------------------------------------------------
alignas(SiteTable_t) unsigned char g_SiteTableStorage[sizeof(SiteTable_t)];
alignas(CThreadSpinLock) unsigned char g_SiteLockStorage[sizeof(CThreadSpinLock)];
bool g_bSiteTableLive = false;
alignas(SiteFigures_t) unsigned char g_SiteFiguresStorage[sizeof(SiteFigures_t)];
// Entries in the block table (written under the lock, read without it): a
// release finds an empty table without taking the lock.
size_t g_nSiteEntries = 0;

inline SiteTable_t& SiteTable() { return *reinterpret_cast<SiteTable_t*>(g_SiteTableStorage); }
inline SiteFigures_t& SiteFigures() { return *reinterpret_cast<SiteFigures_t*>(g_SiteFiguresStorage); }
inline void PublishEntryCount() { __atomic_store_n(&g_nSiteEntries, SiteTable().size(), __ATOMIC_RELAXED); }

// Takes a block's bytes off its site's running figures (lock held).
void ForgetBlock(const SiteRecord_t& rec) {
  auto it = SiteFigures().find(SiteKey_t(rec.m_pszFile, rec.m_nLine));
  if (it == SiteFigures().end()) return;
  it->second.m_nLiveBytes -= rec.m_nSize;
  it->second.m_nLiveBlocks -= 1;
}
inline CThreadSpinLock& SiteLock() { return *reinterpret_cast<CThreadSpinLock*>(g_SiteLockStorage); }
inline bool SiteTableLive() { return __atomic_load_n(&g_bSiteTableLive, __ATOMIC_ACQUIRE); }

// ---------------------------------------------------------------------------
// Intern table: built on first use under a one-time gate (0 = not built,
// -1 = being built, 1 = built). g_pszInternLastKey/Copy are the one-entry
// cache of the last lookup.
// ---------------------------------------------------------------------------
alignas(InternTable_t) unsigned char g_InternTableStorage[sizeof(InternTable_t)];
alignas(CThreadSpinLock) unsigned char g_InternLockStorage[sizeof(CThreadSpinLock)];
int32 volatile g_nInternState = 0;
bool g_bInternLive = false;
const char* g_pszInternLastKey = nullptr;

// The copies are never freed (pointers to them may be printed at any time);
// they are chained from this global so that they stay reachable, also after
// the intern table itself is gone.
struct InternCopy_t {
  InternCopy_t* m_pNext;
  char m_szText[1];
};
InternCopy_t* g_pInternCopies = nullptr;
const char* g_pszInternLastCopy = nullptr;

inline InternTable_t& InternTable() { return *reinterpret_cast<InternTable_t*>(g_InternTableStorage); }
inline CThreadSpinLock& InternLock() { return *reinterpret_cast<CThreadSpinLock*>(g_InternLockStorage); }

void BuildInternTable() {
  if (__atomic_load_n(&g_nInternState, __ATOMIC_ACQUIRE) == 1) return;
  if (ThreadImplOneTimeInit(&g_nInternState)) {
    new (g_InternLockStorage) CThreadSpinLock();
    new (g_InternTableStorage) InternTable_t();
    g_bInternLive = true;
    __atomic_store_n(&g_nInternState, 1, __ATOMIC_RELEASE);
  }
}

// Answers the private copy of pszFile, made the first time this pointer is
// seen; null when the table is gone or no memory is left for a copy.
const char* InternFileName(const char* pszFile) {
  BuildInternTable();
  CAutoLockT<CThreadSpinLock> lock(InternLock());
  if (!g_bInternLive) return nullptr;
  if (pszFile == g_pszInternLastKey && g_pszInternLastCopy != nullptr) return g_pszInternLastCopy;

  const char* pszCopy = nullptr;
  InternTable_t& table = InternTable();
  auto it = table.find(pszFile);
  if (it != table.end()) {
    pszCopy = it->second;
  } else {
    size_t cch = strlen(pszFile);
    InternCopy_t* pCopy = static_cast<InternCopy_t*>(malloc(sizeof(InternCopy_t) + cch + 1));
    if (pCopy == nullptr) return nullptr;
    memcpy(pCopy->m_szText, pszFile, cch + 1);
    try {
      table.emplace(pszFile, pCopy->m_szText);
    } catch (...) {
      free(pCopy);
      return nullptr;
    }
    pCopy->m_pNext = g_pInternCopies;
    g_pInternCopies = pCopy;
    pszCopy = pCopy->m_szText;
  }
  g_pszInternLastKey = pszFile;
  g_pszInternLastCopy = pszCopy;
  return pszCopy;
}

void TearDownSiteStats() {
  {
    CAutoLockT<CThreadSpinLock> lock(SiteLock());
    __atomic_store_n(&g_bSiteTableLive, false, __ATOMIC_RELEASE);
    SiteTable().~SiteTable_t();
    SiteFigures().~SiteFigures_t();
  }
  if (__atomic_load_n(&g_nInternState, __ATOMIC_ACQUIRE) == 1) {
    CAutoLockT<CThreadSpinLock> lock(InternLock());
    g_bInternLive = false;
    g_pszInternLastKey = nullptr;
    g_pszInternLastCopy = nullptr;
    InternTable().~InternTable_t();
  }
}

struct SiteTotal_t {
  const char* m_pszFile;
  int32 m_nLine;
  uint64 m_nTotal;
};

}  // namespace

void plinth_memstd::SiteRecord(void* pMem, size_t nSize, const char* pszFile, int32 nLine, int32 nThreshold) {
  // A negative threshold widens to a huge size: nothing is recorded.
  if (nSize < static_cast<size_t>(static_cast<int64>(nThreshold))) return;
  if (!SiteTableLive()) return;
  const char* pszInterned = InternFileName(pszFile ? pszFile : "unknown");
  if (pszInterned == nullptr) return;

  CAutoLockT<CThreadSpinLock> lock(SiteLock());
  if (!SiteTableLive()) return;
  SiteTable_t& table = SiteTable();
  try {
    if (table.empty()) table.reserve(kSiteReserve);
    SiteRunning_t& run = SiteFigures()[SiteKey_t(pszInterned, nLine)];
    auto inserted = table.emplace(pMem, SiteRecord_t{pszInterned, nLine, nSize});
    if (!inserted.second) {
      // The address was recorded and never erased (a release the table did
      // not see): the new block replaces it.
      ForgetBlock(inserted.first->second);
      inserted.first->second = SiteRecord_t{pszInterned, nLine, nSize};
    }
    run.m_nLiveBytes += nSize;
    run.m_nLiveBlocks += 1;
    run.m_nAllocations += 1;
    if (run.m_nLiveBytes > run.m_nPeakBytes) run.m_nPeakBytes = run.m_nLiveBytes;
  } catch (...) {
    // No memory for the entry: the block simply goes unrecorded.
  }
  PublishEntryCount();
}

void plinth_memstd::SiteErase(void* pMem) {
  if (__atomic_load_n(&g_nSiteEntries, __ATOMIC_RELAXED) == 0) return;
  if (!SiteTableLive()) return;
  CAutoLockT<CThreadSpinLock> lock(SiteLock());
  if (!SiteTableLive()) return;
  auto it = SiteTable().find(pMem);
  if (it == SiteTable().end()) return;
  ForgetBlock(it->second);
  SiteTable().erase(it);
  PublishEntryCount();
}

void plinth_memstd::SiteClear() {
  if (!SiteTableLive()) return;
  CAutoLockT<CThreadSpinLock> lock(SiteLock());
  if (!SiteTableLive()) return;
  SiteTable().clear();  // keeps the bucket array
  SiteFigures().clear();
  PublishEntryCount();
}

void plinth_memstd::SiteDump(int32 nMinTotal) {
  if (!SiteTableLive()) return;
  std::vector<SiteTotal_t, HeapAllocator<SiteTotal_t>> sites;
  try {
    // Filled under the site lock: an allocation through the allocator here
    // would record into the table being walked.
    std::unordered_map<SiteKey_t, uint64, SiteKeyHash, std::equal_to<SiteKey_t>,
                       HeapAllocator<std::pair<const SiteKey_t, uint64>>>
        totals;
    {
      CAutoLockT<CThreadSpinLock> lock(SiteLock());
      if (!SiteTableLive()) return;
      for (const auto& entry : SiteTable())
        totals[std::make_pair(entry.second.m_pszFile, entry.second.m_nLine)] += entry.second.m_nSize;
    }
    // The minimum is widened with its sign: a negative one keeps no site.
    const uint64 nMin = static_cast<uint64>(static_cast<int64>(nMinTotal));
    for (const auto& total : totals)
      if (total.second >= nMin)
        sites.push_back(SiteTotal_t{total.first.first, total.first.second, total.second});
  } catch (...) {
    return;  // no memory to build the report
  }

  std::sort(sites.begin(), sites.end(),
            [](const SiteTotal_t& a, const SiteTotal_t& b) { return a.m_nTotal > b.m_nTotal; });
  for (const SiteTotal_t& site : sites)
    Msg("\t%s - %s:%d\n", FormatByteCount(2, true, static_cast<float>(site.m_nTotal)), site.m_pszFile,
        site.m_nLine);
}

void plinth_memstd::SiteForEachFigure(int32 nMinTotal, void (*pfn)(const SiteFigure_t&, void*),
                                      void* pContext) {
  if (nMinTotal < 0 || !SiteTableLive()) return;
  std::vector<SiteFigure_t, HeapAllocator<SiteFigure_t>> sites;
  try {
    CAutoLockT<CThreadSpinLock> lock(SiteLock());
    if (!SiteTableLive()) return;
    sites.reserve(SiteFigures().size());
    for (const auto& entry : SiteFigures()) {
      const SiteRunning_t& run = entry.second;
      if (run.m_nLiveBytes < static_cast<uint64>(nMinTotal)) continue;
      sites.push_back(SiteFigure_t{entry.first.first, entry.first.second, run.m_nLiveBytes, run.m_nLiveBlocks,
                                   run.m_nPeakBytes, run.m_nAllocations});
    }
  } catch (...) {
    return;  // no memory to build the list
  }
  std::sort(sites.begin(), sites.end(), [](const SiteFigure_t& a, const SiteFigure_t& b) {
    if (a.m_nLiveBytes != b.m_nLiveBytes) return a.m_nLiveBytes > b.m_nLiveBytes;
    return a.m_nPeakBytes > b.m_nPeakBytes;
  });
  for (const SiteFigure_t& site : sites) pfn(site, pContext);
}

void PlinthInit_SiteStats() {
  new (g_SiteLockStorage) CThreadSpinLock();
  new (g_SiteTableStorage) SiteTable_t();
  new (g_SiteFiguresStorage) SiteFigures_t();
  __atomic_store_n(&g_bSiteTableLive, true, __ATOMIC_RELEASE);
  PlinthAtExit(TearDownSiteStats);
}
