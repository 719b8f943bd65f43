// minidump_written.cpp - the written-minidump set: the assertion sites that
// have asked for a minidump, so that each site asks once per process. The
// assertion entry (dbg_assert.cpp) checks and fills it under the minidump
// lock; the minidump report prints it.
#include <new>
#include <set>
#include <time.h>

#include "base/base.h"
#include "minidump/minidump_internal.h"

namespace {

// ---------------------------------------------------------------------------
// The set: std::set in static storage, built on first use.
// ---------------------------------------------------------------------------
struct WrittenMiniDumpLess {
  bool operator()(const WrittenMiniDumpEntry_t& a, const WrittenMiniDumpEntry_t& b) const {
    if (a.m_unLine != b.m_unLine) return a.m_unLine < b.m_unLine;
    return reinterpret_cast<uintp>(a.m_pszFile) < reinterpret_cast<uintp>(b.m_pszFile);
  }
};
typedef std::set<WrittenMiniDumpEntry_t, WrittenMiniDumpLess> WrittenMiniDumpSet_t;
alignas(WrittenMiniDumpSet_t) unsigned char s_writtenStorage[sizeof(WrittenMiniDumpSet_t)];
WrittenMiniDumpSet_t* s_pWritten;

void DestroyWrittenMiniDumps() {
  WrittenMiniDumpSet_t* pSet = __atomic_exchange_n(&s_pWritten, nullptr, __ATOMIC_ACQ_REL);
  if (pSet) pSet->~WrittenMiniDumpSet_t();
}

WrittenMiniDumpSet_t* WrittenMiniDumps() {
  static WrittenMiniDumpSet_t* s_pBuilt = [] {
    WrittenMiniDumpSet_t* pSet = new (s_writtenStorage) WrittenMiniDumpSet_t();
    __atomic_store_n(&s_pWritten, pSet, __ATOMIC_RELEASE);
    PlinthAtExit(DestroyWrittenMiniDumps);
    return pSet;
  }();
  (void)s_pBuilt;
  return __atomic_load_n(&s_pWritten, __ATOMIC_ACQUIRE);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exported to the library's sources through minidump_internal.h.
// ---------------------------------------------------------------------------
bool WrittenMiniDumps_Ensure() { return WrittenMiniDumps() != nullptr; }

bool WrittenMiniDumps_Insert(const char* pszFile, uint32 unLine) {
  WrittenMiniDumpSet_t* pSet = WrittenMiniDumps();
  if (!pSet) return false;
  WrittenMiniDumpEntry_t entry = {pszFile, unLine, time(nullptr)};
  try {
    return pSet->insert(entry).second;
  } catch (...) {
    return false;  // out of memory: no entry, and no dump for now
  }
}

bool WrittenMiniDumps_Contains(const char* pszFile, uint32 unLine) {
  WrittenMiniDumpSet_t* pSet = WrittenMiniDumps();
  if (!pSet) return true;  // torn down at exit: treat every site as done
  WrittenMiniDumpEntry_t key = {pszFile, unLine, 0};
  return pSet->count(key) != 0;
}

void WrittenMiniDumps_ForEach(void (*pfn)(const WrittenMiniDumpEntry_t& entry, void* pvCtx), void* pvCtx) {
  WrittenMiniDumpSet_t* pSet = WrittenMiniDumps();
  if (!pSet || !pfn) return;
  for (const WrittenMiniDumpEntry_t& entry : *pSet) pfn(entry, pvCtx);
}
