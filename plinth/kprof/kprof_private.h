// kprof_private.h - PRIVATE: for plinth/kprof/ and its white-box tests only; never installed.
//
// What the profiler's sources share: the stems and lines their assertions
// report, the hot-path node operations (inlined into the scope guard so a
// scope does not pay for calls through exported symbols), and the report
// lock.
#ifndef PLINTH_KPROF_PRIVATE_H
#define PLINTH_KPROF_PRIVATE_H

#include <stddef.h>

#include <string>

#include "plinth/kprof.h"
#include "plinth/platform.h"
#include "plinth/dbg.h"

namespace QuarlKProf {
namespace kprof_internal {

// Node and profile checks report against the source stem; checks made on
// behalf of the public header (scopes, registry, reports) against its path.
#define KPROF_STEM "kprof"
#define KPROF_HEADER_STEM "public/plinth/kprof"

// Lines reported by the profiler's assertions.
enum : unsigned {
  kLineExitScopeRecursions = 162,
  kLineBudgetGroupsExist = 534,
  kLineAddBudgetGroupTable = 551,
  kLineAddBudgetGroupRange = 552,
  kLineCounterOverflow = 612,
  kLineCounterIndex = 668,
  kLineTermCounterName = 449,
  kLineReportNodeName = 1052,
  kLineScopeOrigName = 1094,
  kLineScopeParent = 1121,
  kLineRegistryFull = 1186,
};

inline bool CacheMeasured(const CKProfNode* pNode) {
  const CKProfile* pOwner = pNode->m_pOwnerProfile;
  return pOwner && pOwner->m_bL2CacheRequested && pOwner->m_bL2CacheAvailable;
}

inline int64 NowTicks() { return static_cast<int64>(Plat_RelativeTicks()); }

inline void NodeEnterScope(CKProfNode* pNode, void* pvEntryData) {
  ++pNode->m_nCallsThisFrame;
  if (pNode->m_nRecursions++ == 0) {
    pNode->m_Stopwatch = NowTicks();
    if (CacheMeasured(pNode)) pNode->m_L2Cache.Start();
    pNode->m_pEntryData = pvEntryData;
  }
}

inline bool NodeExitScope(CKProfNode* pNode) {
  if (pNode->m_nRecursions <= 0) {
    AssertMsgImplementation("Assertion Failed: m_nRecursions > 0", KPROF_STEM, kLineExitScopeRecursions);
    if (pNode->m_nRecursions <= 0) return true;
  }
  if (--pNode->m_nRecursions == 0 && pNode->m_nCallsThisFrame != 0) {
    int64 elapsed = NowTicks() - pNode->m_Stopwatch;
    pNode->m_TicksThisFrame += elapsed;
    pNode->m_Stopwatch = elapsed;
    if (CacheMeasured(pNode)) {
      pNode->m_L2Cache.Stop();
      pNode->m_nMissesThisFrame += pNode->m_L2Cache.GetL2CacheMisses();
    }
    pNode->m_pEntryData = nullptr;
  }
  return pNode->m_nRecursions == 0;
}

// Builds and links a new child of pParent (the slow half of GetSubNode).
CKProfNode* CreateSubNode(CKProfNode* pParent, const char* pszName, EKProfBugdetGroup eBudgetGroup);

inline CKProfNode* NodeGetSubNode(CKProfNode* pParent, const char* pszName, EKProfBugdetGroup eBudgetGroup) {
  for (CKProfNode* pChild = pParent->m_pChild; pChild; pChild = pChild->m_pSibling)
    if (pChild->m_pvOrigNameAddress == pszName) return pChild;
  return CreateSubNode(pParent, pszName, eBudgetGroup);
}

// Timeline capture (kprof_timeline.cpp). The generation of the running
// capture, 0 while none runs: the one value a scope reads to know.
extern uint32 g_nTimelineGeneration;
inline bool TimelineRunning() { return __atomic_load_n(&g_nTimelineGeneration, __ATOMIC_RELAXED) != 0; }
// A scope of pNode closed: its outermost entry was at tickStart; bTimed when
// the exit added the interval (and left it in m_Stopwatch).
void TimelineRecordScope(CKProfile* pProfile, const CKProfNode* pNode, int64 tickStart, bool bTimed);
// A frame mark of the profile, with its counter values.
void TimelineRecordFrameMark(CKProfile* pProfile);
// The profile's nodes are about to be freed: events that point at them keep
// copies of their names.
void TimelineForgetProfile(CKProfile* pProfile);

// Serialises reports of all profiles; recursive per thread.
QuarlThreadTools::CThreadSpinLock& ReportLock();

// Reads the kernel's name of thread nThreadId of this process
// (/proc/self/task/TID/comm, without its newline) into pszOut. False, and
// pszOut left as it was, when the thread is gone or the file unreadable.
bool ReadKernelThreadName(uint32 nThreadId, char* pszOut, size_t cchOut);

// Copies the kernel's current name of the profile's thread into
// m_szThreadName while that thread still runs; the last name read stays when
// it has ended. The text is only written when it changed.
void RefreshThreadName(CKProfile* pProfile);

// The bottom frame of a thread's exports: "NAME [TID]", the kernel name (or
// "thread" when none is known) and the kernel id (0 when unregistered).
std::string ThreadFrameName(CKProfile* pProfile);

}  // namespace kprof_internal
}  // namespace QuarlKProf

#endif  // PLINTH_KPROF_PRIVATE_H
