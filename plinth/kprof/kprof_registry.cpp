// kprof_registry.cpp - per-thread profiles: the registry of thread profiles,
// the thread-local profile slot, the scope protocol, and the start-up hook
// that builds the registry, the slot and the report lock.
#include "plinth/kprof.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "base/base_sys.h"
#include "kprof/kprof_private.h"
#include "plinth/dbg.h"
#include "plinth/threadtools.h"
#include "base/base.h"
#include "base/base_assert.h"

// ===========================================================================
// Process-wide objects
//
// The registry and the profile slot are exported objects, but they must be
// built by the start-up hook (in the library's start-up order), not by a
// global constructor. Their storage is plain bytes under the exported
// symbol names; the hook constructs the objects in place and registers
// their teardown.
// ===========================================================================
namespace QuarlKProf {
namespace kprof_storage {
alignas(CKProfManager) unsigned char g_ManagerStorage[sizeof(CKProfManager)] __asm__(
    "_ZN10QuarlKProf14g_KProfManagerE") __attribute__((visibility("default")));
alignas(QuarlThreadTools::CThreadLocalBase) unsigned char g_ProfileSlotStorage[sizeof(
    QuarlThreadTools::CThreadLocalBase)] __asm__("_ZN10QuarlKProf10g_KProfileE")
    __attribute__((visibility("default")));
alignas(QuarlThreadTools::CThreadSpinLock) unsigned char g_ReportLockStorage[sizeof(
    QuarlThreadTools::CThreadSpinLock)];
}  // namespace kprof_storage

namespace kprof_internal {

QuarlThreadTools::CThreadSpinLock& ReportLock() {
  return *reinterpret_cast<QuarlThreadTools::CThreadSpinLock*>(kprof_storage::g_ReportLockStorage);
}

}  // namespace kprof_internal
}  // namespace QuarlKProf

namespace {

using namespace QuarlKProf;
using namespace QuarlKProf::kprof_internal;

void TearDownProfilerRegistry() {
  ReportLock().~CThreadSpinLock();
  g_KProfile.~CThreadLocalBase();
  g_KProfManager.~CKProfManager();
}

// Undoes one start of an ended thread's profile and destroys it with its
// entry. Called with the registry lock held.
void RecycleEntry(KProfThreadEntry* pEntry) {
  CKProfile* pProfile = pEntry->pProfile;
  if (pProfile) {
    if (pProfile->m_nEnabled != 0) {
      if (--pProfile->m_nEnabled == 0) pProfile->m_pRootNode->ExitScope();
      ThreadInterlockedDecrement(&g_KProfProfilesRunningCount);
    }
    delete pProfile;
  }
  delete pEntry;
}

// An entry is free for reuse when its thread has ended. An entry carrying
// the caller's own id also belongs to an ended thread (the caller has no
// profile yet, so the kernel has reused that thread's id for the caller).
inline bool EntryThreadEnded(const KProfThreadEntry* pEntry, uint32 nCurrentId) {
  return pEntry->nThreadId == nCurrentId || !ThreadIsThreadRunning(pEntry->nRunningRef);
}

__attribute__((noinline)) CKProfile* CreateAndRegisterThreadProfile() {
  CKProfile* pProfile = CreateKProfile();
  g_KProfile.Set(pProfile);
  uint32 nRunningRef = static_cast<uint32>(ThreadGetCurrentRunningRef());
  uint32 nThreadId = ThreadGetCurrentId();

  CKProfManager& manager = g_KProfManager;
  manager.m_Lock.Lock();
  int iSlot = -1;
  for (int i = 0; i < MAX_THREADS_TO_KPROF_AT_ONCE; ++i) {
    KProfThreadEntry* pEntry = manager.m_pEntries[i];
    if (!pEntry) {
      iSlot = i;
      break;
    }
    if (EntryThreadEnded(pEntry, nThreadId)) {
      RecycleEntry(pEntry);
      manager.m_pEntries[i] = nullptr;
      iSlot = i;
      break;
    }
  }
  if (iSlot >= 0) {
    KProfThreadEntry* pEntry = new KProfThreadEntry();
    pEntry->nThreadId = nThreadId;
    pEntry->nRunningRef = nRunningRef;
    pEntry->pProfile = pProfile;
    if (manager.m_bFlagNewThreads) {
      pEntry->abHostFlags[0] = true;
      pEntry->abHostFlags[1] = false;
    }
    manager.m_pEntries[iSlot] = pEntry;
    pProfile->m_pThreadEntry = pEntry;
    manager.m_Lock.Unlock();
  } else {
    AssertMsgImplementation(
        "Assertion Failed: No room for new profile in kprof thread profile list, grow "
        "MAX_THREADS_TO_KPROF_AT_ONCE",
        KPROF_HEADER_STEM, kLineRegistryFull);
    manager.m_Lock.Unlock();
    pProfile->m_pThreadEntry = nullptr;
  }
  // The name the thread has now; reports and exports read it again later.
  ReadKernelThreadName(nThreadId, pProfile->m_szThreadName, sizeof(pProfile->m_szThreadName));
  return pProfile;
}

// A scope's exit while a timeline capture runs: the node's exit, then the
// event of the closed instance.
__attribute__((noinline)) bool ExitScopeIntoTimeline(CKProfile* pProfile, CKProfNode* pNode) {
  // Read before the exit changes them: what a timeline event needs.
  const int64 tickStart = pNode->m_Stopwatch;
  const bool bOutermost = pNode->m_nRecursions == 1;
  bool bDone = NodeExitScope(pNode);
  if (bOutermost) TimelineRecordScope(pProfile, pNode, tickStart, pNode->m_nCallsThisFrame != 0);
  return bDone;
}

}  // namespace

// ===========================================================================
// Start-up hook
// ===========================================================================
void PlinthInit_ProfilerRegistry() {
  __atomic_store_n(&g_KProfProfilesRunningCount, 0, __ATOMIC_RELAXED);
  new (kprof_storage::g_ManagerStorage) CKProfManager();
  new (kprof_storage::g_ProfileSlotStorage) QuarlThreadTools::CThreadLocalBase();
  new (kprof_storage::g_ReportLockStorage) QuarlThreadTools::CThreadSpinLock();
  PlinthAtExit(TearDownProfilerRegistry);
}

namespace QuarlKProf {

// ===========================================================================
// Kernel thread names
// ===========================================================================
namespace kprof_internal {

bool ReadKernelThreadName(uint32 nThreadId, char* pszOut, size_t cchOut) {
  if (nThreadId == 0 || cchOut == 0) return false;
  char szPath[64];
  snprintf(szPath, sizeof(szPath), "/proc/self/task/%u/comm", nThreadId);
  const int fd = plinth::OpenNoInt(szPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char szBuf[64];  // the kernel keeps at most 15 bytes and a newline
  const ssize_t cb = plinth::ReadNoInt(fd, szBuf, sizeof(szBuf) - 1);
  close(fd);
  if (cb <= 0) return false;
  size_t n = static_cast<size_t>(cb);
  while (n > 0 && (szBuf[n - 1] == '\n' || szBuf[n - 1] == '\0')) --n;
  if (n >= cchOut) n = cchOut - 1;
  memcpy(pszOut, szBuf, n);
  pszOut[n] = '\0';
  return true;
}

void RefreshThreadName(CKProfile* pProfile) {
  const KProfThreadEntry* pEntry = pProfile->m_pThreadEntry;
  // A thread that has ended may have left its id to a new thread: only a
  // running owner is asked.
  if (!pEntry || !ThreadIsThreadRunning(pEntry->nRunningRef)) return;
  char szName[sizeof(pProfile->m_szThreadName)];
  if (!ReadKernelThreadName(pEntry->nThreadId, szName, sizeof(szName))) return;
  if (strcmp(szName, pProfile->m_szThreadName) != 0)
    memcpy(pProfile->m_szThreadName, szName, strlen(szName) + 1);
}

std::string ThreadFrameName(CKProfile* pProfile) {
  RefreshThreadName(pProfile);
  std::string name = pProfile->m_szThreadName[0] ? pProfile->m_szThreadName : "thread";
  name += " [" + std::to_string(pProfile->GetThreadID()) + "]";
  return name;
}

}  // namespace kprof_internal

// ===========================================================================
// Registry
// ===========================================================================
CKProfManager::CKProfManager() : m_bFlagNewThreads(false), m_nHostValue(0) {
  for (int i = 0; i < MAX_THREADS_TO_KPROF_AT_ONCE; ++i) m_pEntries[i] = nullptr;
}

CKProfManager::~CKProfManager() {}

void CKProfManager::GetAllThreadProfiles(CKProfileArray* pOut) {
  if (!pOut) return;
  m_Lock.Lock();
  int nCount = 0;
  for (int i = 0; i < MAX_THREADS_TO_KPROF_AT_ONCE; ++i)
    if (m_pEntries[i]) ++nCount;
  pOut->m_nCount = nCount;
  if (nCount != 0) {
    // The array owns its pointer array: a refilled one frees the last one.
    delete[] pOut->m_ppProfiles;
    pOut->m_ppProfiles = new CKProfile*[nCount];
    int n = 0;
    for (int i = 0; i < MAX_THREADS_TO_KPROF_AT_ONCE; ++i) {
      if (!m_pEntries[i]) continue;
      CKProfile* pProfile = m_pEntries[i]->pProfile;
      if (pProfile) RefreshThreadName(pProfile);
      pOut->m_ppProfiles[n++] = pProfile;
    }
  }
  m_Lock.Unlock();
}

CKProfileArray::~CKProfileArray() {
  m_nCount = 0;
  delete[] m_ppProfiles;
  m_ppProfiles = nullptr;
}

CKProfile* GetCurrentThreadKProfile() {
  CKProfile* pProfile = static_cast<CKProfile*>(g_KProfile.Get());
  if (__builtin_expect(pProfile != nullptr, 1)) return pProfile;
  return CreateAndRegisterThreadProfile();
}

// ===========================================================================
// Scope protocol
// ===========================================================================
void KProfScopeGuard::Enter(const char* pszName, int /*nDetailLevel*/, EKProfBugdetGroup eBudgetGroup,
                            int nBudgetFlags) {
  CKProfile* pProfile = GetCurrentThreadKProfile();
  m_pProfile = pProfile;
  if (pProfile->m_nEnabled == 0 && pProfile->m_bAtRoot) return;

  CKProfNode* pNode = pProfile->m_pCurrentNode;
  PLINTH_ASSERT(pNode->m_pvOrigNameAddress, "m_pvOrigNameAddress", KPROF_HEADER_STEM, kLineScopeOrigName);
  if (pNode->m_pvOrigNameAddress != pszName) {
    pNode = NodeGetSubNode(pNode, pszName, eBudgetGroup);
    pProfile->m_pCurrentNode = pNode;
  }
  // The budget-group table is gone after Term; the flags then have no home.
  if (pProfile->m_pBudgetGroups && static_cast<uint32>(pNode->m_nBudgetGroupId) < KPROF_BUDGETGROUP_MAX)
    pProfile->m_pBudgetGroups[pNode->m_nBudgetGroupId].nBudgetFlags |= nBudgetFlags;
  NodeEnterScope(pNode, this);
  pProfile->m_bAtRoot = false;
  m_bEntered = true;
}

void KProfScopeGuard::Leave() {
  CKProfile* pProfile = m_pProfile;
  if (pProfile->m_bAtRoot && pProfile->m_nEnabled == 0) return;
  CKProfNode* pNode = pProfile->m_pCurrentNode;
  // The capture's work stays out of line, so that a scope without one pays
  // only the load and the branch.
  bool bDone =
      __builtin_expect(TimelineRunning(), 0) ? ExitScopeIntoTimeline(pProfile, pNode) : NodeExitScope(pNode);
  if (bDone && !pProfile->m_bAtRoot) {
    if (PLINTH_ASSERT(pNode->m_pParent, "m_pParent", KPROF_HEADER_STEM, kLineScopeParent))
      pProfile->m_pCurrentNode = pNode->m_pParent;
  }
  pProfile->m_bAtRoot = pProfile->m_pCurrentNode == pProfile->m_pRootNode;
}

}  // namespace QuarlKProf
