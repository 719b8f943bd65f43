// minidump_written.cpp - the written-minidump set: the assertion sites that
// have asked for a minidump, so that each site asks once per process. The
// assertion entry (dbg_assert.cpp) checks and fills it under the minidump
// lock; the minidump report prints it.
#include <set>
#include <time.h>

#include "base/base_lazy.h"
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
struct WrittenMiniDumpsTag {};

WrittenMiniDumpSet_t* WrittenMiniDumps() {
  return CLazyStatic<WrittenMiniDumpSet_t, WrittenMiniDumpsTag>::Get();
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
