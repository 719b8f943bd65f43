// kprof.cpp - the profiler's nodes and the profile object: timing, the
// tree-wide operations, child lookup, budget groups, counters, callback
// handlers and tree queries. Reports are in kprof_report.cpp, the registry
// and scopes in kprof_registry.cpp.
#include "plinth/kprof.h"

#include <string.h>
#include <strings.h>

#include <algorithm>

#include "kprof/kprof_private.h"
#include "plinth/platform.h"
#include "base/base_assert.h"

// Keeps a tree of timed nodes for a profile, each node adding up the ticks, calls and cache misses
// of one named scope under one parent. Entering and leaving scopes fills the this-frame figures,
// MarkFrame folds them into the last-frame, total and peak figures, and the queries read both
// kinds. The profile owns the tree, the budget group table and the counter names; Term frees all
// of these but the root node. Tree-wide node operations start at the node they are called on and
// also cover its later siblings, so a call on the root covers exactly the whole tree.
int32 volatile g_KProfProfilesRunningCount = 0;

namespace QuarlKProf {

using namespace kprof_internal;

namespace {

// The name of every root; roots are matched by this pointer.
const char kRootName[] = "Root";

// Indexed by budget group id, so the order must follow the enum. An id left without a text here
// would be null and end up with an empty name through CopyString.
const char* const kBudgetGroupNames[KPROF_BUDGETGROUP_MAX] = {
    "Unbudgeted",    "Dormant",         "Widgetry",     "FileIO",       "ClientModule",
    "ShellFrontend", "Netcode",         "Ciphering",    "OverlayPaint", "OverlayKeys",
    "Interproc",     "OverlayFrontend", "CallbackPump", "LogWriter",    "Tasks/Fibers",
    "PeerLink",      "ServerLoop",      "Broadcasting", "WorkerItem",   "CouchMode",
};

// Counters past the last slot all write here; the value means nothing.
int32 g_nSpareCounter = 0;

// A null text is copied as the empty text, so a scope or group given no
// name is reported where its name pointer is checked instead of crashing here.
char* CopyString(const char* psz) {
  if (!psz) psz = "";
  size_t cch = strlen(psz);
  // One byte more than the length, for the terminator. The caller owns the array and must release
  // it with delete[].
  char* pszCopy = new char[cch + 1];
  memcpy(pszCopy, psz, cch + 1);
  return pszCopy;
}

inline double TicksToMs(int64 ticks) {
  return static_cast<double>(ticks) * g_ClockSpeedMillisecondsMultiplier;
}

// Applies fn to pNode, its later siblings and all their descendants; the
// sibling chain is walked iteratively, children recursively.
template <class Fn>
void ForEachCovered(CKProfNode* pNode, Fn fn) {
  // The links are read after fn has run, so fn must not free its node. Recursion goes only as deep
  // as the tree, however long a sibling chain gets.
  for (; pNode; pNode = pNode->m_pSibling) {
    fn(pNode);
    if (pNode->m_pChild) ForEachCovered(pNode->m_pChild, fn);
  }
}

}  // namespace

// ===========================================================================
// CKProfNode
// ===========================================================================
int32 CKProfNode::s_iCurrentUniqueNodeID = 0;

// The name is kept twice: an owned copy, so the text outlives the caller's buffer, and the
// caller's address, by which NodeGetSubNode recognises the scope. A name passed for a scope should
// therefore keep one address and not sit in a buffer reused for other names.
CKProfNode::CKProfNode(const char* pszName, CKProfNode* pParent, CKProfile* pOwnerProfile, int nBudgetGroup)
    : m_pszName(CopyString(pszName)),
      m_pvOrigNameAddress(pszName),
      m_Stopwatch(0),
      m_L2Cache(),
      m_nMissesThisFrame(0),
      m_nMissesAllFrames(0),
      m_nRecursions(0),
      m_nCallsThisFrame(0),
      m_TicksThisFrame(0),
      m_nCallsLastFrame(0),
      m_TicksLastFrame(0),
      m_nCallsAllFrames(0),
      m_TicksAllFrames(0),
      m_PeakFrameTicks(0),
      m_pParent(pParent),
      m_pChild(nullptr),
      m_pSibling(nullptr),
      m_pEntryData(nullptr),
      m_nBudgetGroupId(0),
      m_nSpare(-1),
      m_nUniqueId(__atomic_fetch_add(&s_iCurrentUniqueNodeID, 1, __ATOMIC_RELAXED)),
      m_pOwnerProfile(pOwnerProfile) {
  // The first node of the process is a root and stays in group 0.
  m_nBudgetGroupId = m_nUniqueId > 0 ? nBudgetGroup : 0;
  // Both links are still null here, so this clears the new node alone. CreateSubNode links the
  // siblings only after construction, otherwise their figures would be wiped as well.
  Reset();
  // Group 0 means "as the parent": a child made with 0 under a parent in group 3 gets 3. Parents
  // settled theirs the same way when built, so a group passes down through several levels. Later
  // changes to a parent do not reach existing children.
  if (m_pParent && m_nBudgetGroupId == 0) m_nBudgetGroupId = m_pParent->m_nBudgetGroupId;
}

// Children are not deleted with the node; FreeNodesBelow has to take them first.
CKProfNode::~CKProfNode() { delete[] m_pszName; }

// Only the outermost entry starts the stopwatch; nested entries just raise the call and recursion
// counts.
void CKProfNode::EnterScope(void* pvEntryData) { NodeEnterScope(this, pvEntryData); }

// True once the outermost entry has closed, and also for an exit without a matching entry, which
// is reported and leaves the count alone.
bool CKProfNode::ExitScope() { return NodeExitScope(this); }

// Books the time so far of each open node. Entered at tick 100, paused at 150, resumed at 300 and
// left at 320, a node gets 50 + 20 = 70 ticks.
void CKProfNode::Pause() {
  ForEachCovered(this, [](CKProfNode* p) {
    if (p->m_nRecursions > 0) {
      int64 elapsed = NowTicks() - p->m_Stopwatch;
      p->m_TicksThisFrame += elapsed;
      // The stopwatch now holds a duration, not a start tick. Resume must set it again before the
      // scope exits or is paused again, or the next subtraction would mix the two.
      p->m_Stopwatch = elapsed;
      if (CacheMeasured(p)) {
        p->m_L2Cache.Stop();
        p->m_nMissesThisFrame += p->m_L2Cache.GetL2CacheMisses();
      }
    }
  });
}

void CKProfNode::Resume() {
  ForEachCovered(this, [](CKProfNode* p) {
    if (p->m_nRecursions > 0) {
      p->m_Stopwatch = NowTicks();
      if (CacheMeasured(p)) p->m_L2Cache.Start();
    }
  });
}

// Recursion counts and stopwatches stay, so open scopes remain open. Their call count is now 0,
// though, and NodeExitScope adds no interval for a node whose count is still 0 at its exit.
void CKProfNode::Reset() {
  ForEachCovered(this, [](CKProfNode* p) {
    p->m_nCallsLastFrame = 0;
    p->m_TicksLastFrame = 0;
    p->m_nCallsThisFrame = 0;
    p->m_TicksThisFrame = 0;
    p->m_nCallsAllFrames = 0;
    p->m_TicksAllFrames = 0;
    p->m_PeakFrameTicks = 0;
    p->m_nMissesThisFrame = 0;
    p->m_nMissesAllFrames = 0;
  });
}

void CKProfNode::MarkFrame() {
  // A root's frame mark is the thread's: the timeline keeps it.
  if (__builtin_expect(TimelineRunning(), 0) && !m_pParent) TimelineRecordFrameMark(m_pOwnerProfile);
  // Frames of 30, 50 and 20 ticks leave a total of 100, a last frame of 20 and a peak of 50. The
  // this-frame values are cleared only after they have been copied and compared.
  ForEachCovered(this, [](CKProfNode* p) {
    p->m_TicksAllFrames += p->m_TicksThisFrame;
    p->m_TicksLastFrame = p->m_TicksThisFrame;
    p->m_nCallsAllFrames += p->m_nCallsThisFrame;
    p->m_nCallsLastFrame = p->m_nCallsThisFrame;
    if (p->m_TicksThisFrame > p->m_PeakFrameTicks) p->m_PeakFrameTicks = p->m_TicksThisFrame;
    p->m_TicksThisFrame = 0;
    p->m_nCallsThisFrame = 0;
    p->m_nMissesAllFrames += p->m_nMissesThisFrame;
    p->m_nMissesThisFrame = 0;
  });
}

void CKProfNode::ResetPeak() {
  ForEachCovered(this, [](CKProfNode* p) { p->m_PeakFrameTicks = 0; });
}

void CKProfNode::SetCurFrameTime(unsigned long nMilliseconds) {
  double multiplier = g_ClockSpeedMillisecondsMultiplier;
  if (multiplier > 0) {
    // The multiplier is milliseconds per tick, so dividing gives ticks: 16 ms at 0.001 is about
    // 16000. A multiplier of 0 takes the other branch, which avoids the division. Only this node
    // is set, not its siblings or children.
    double ticks = static_cast<double>(static_cast<float>(nMilliseconds)) / multiplier;
    m_TicksThisFrame = static_cast<int64>(static_cast<uint64>(ticks));
  } else {
    m_TicksThisFrame = 0;
  }
}

CKProfNode* CKProfNode::GetSubNode(const char* pszName, int /*nDetailLevel*/, EKProfBugdetGroup eBudgetGroup,
                                   int /*nBudgetFlags*/) {
  // Children are matched by the address of the name, not its text, so equal texts at two addresses
  // make two nodes. The budget group counts only when the child is created; a later call with
  // another group returns the node unchanged.
  return NodeGetSubNode(this, pszName, eBudgetGroup);
}

CKProfNode* CKProfNode::GetSubNode(const char* pszName, int nDetailLevel, EKProfBugdetGroup eBudgetGroup) {
  return GetSubNode(pszName, nDetailLevel, eBudgetGroup, 4);
}

namespace kprof_internal {

// Kept out of line because NodeGetSubNode is inlined into scopes and needs this only on the first
// visit.
__attribute__((noinline)) CKProfNode* CreateSubNode(CKProfNode* pParent, const char* pszName,
                                                    EKProfBugdetGroup eBudgetGroup) {
  // The owner is the calling thread's profile, not one taken from pParent. CacheMeasured reads its
  // cache flags through this pointer and accepts null.
  CKProfile* pProfile = GetCurrentThreadKProfile();
  CKProfNode* pNode = new CKProfNode(pszName, pParent, pProfile, eBudgetGroup);
  // New children go to the head of the chain, so siblings are walked newest first.
  pNode->m_pSibling = pParent->m_pChild;
  pParent->m_pChild = pNode;
  return pNode;
}

}  // namespace kprof_internal

// ===========================================================================
// CKProfile: construction and teardown
// ===========================================================================
CKProfile::CKProfile()
    : m_pOutputFunc(nullptr),
      m_nEnabled(0),
      m_bAtRoot(true),
      m_pCurrentNode(nullptr),
      m_pRootNode(nullptr),
      m_nFramesSampled(0),
      m_nReservedInt(0),
      m_pBudgetGroups(nullptr),
      m_bL2CacheRequested(false),
      m_bL2CacheAvailable(false),
      m_NumCounters(0),
      m_pThreadEntry(nullptr),
      m_pReportStartNode(nullptr),
      m_pszReportStartName(nullptr) {
  m_szThreadName[0] = '\0';
  m_pRootNode = new CKProfNode(kRootName, nullptr, this, 0);
  m_pCurrentNode = m_pRootNode;
  for (int i = 0; i < MAXCOUNTERS; ++i) m_CounterNames[i] = nullptr;
  CreateBudgetGroups();
}

// Term frees everything below the root and needs m_pRootNode to know which node to spare, so the
// root is deleted last.
CKProfile::~CKProfile() {
  Term();
  delete m_pRootNode;
  m_pRootNode = nullptr;
  m_pCurrentNode = nullptr;
}

// The profile keeps a bare root afterwards but no budget group table: AddBudgetGroupName then
// asserts and returns, and name lookups answer 0. Pointers to nodes from before the call are
// dangling.
void CKProfile::Term() {
  if (m_pBudgetGroups) {
    for (int i = 0; i < KPROF_BUDGETGROUP_MAX; ++i) delete[] m_pBudgetGroups[i].pszGroupName;
    delete[] m_pBudgetGroups;
    m_pBudgetGroups = nullptr;
  }
  for (int n = 0; n < m_NumCounters; ++n) {
    PLINTH_ASSERT(m_CounterNames[n], "m_CounterNames[n]", KPROF_STEM, kLineTermCounterName);
    delete[] m_CounterNames[n];
    m_CounterNames[n] = nullptr;
  }
  m_NumCounters = 0;
  if (m_pRootNode) {
    FreeNodes_R(m_pRootNode);
    // The nodes just freed may include the current one.
    m_pCurrentNode = m_pRootNode;
    m_bAtRoot = true;
  }
}

// ===========================================================================
// Budget groups
// ===========================================================================
void CKProfile::CreateBudgetGroups() {
  PLINTH_ASSERT(m_pBudgetGroups == nullptr, "m_pBudgetGroups == NULL", KPROF_STEM, kLineBudgetGroupsExist);
  // The trailing () value-initialises the entries, because AddBudgetGroupName deletes the old name
  // before it stores the first one.
  m_pBudgetGroups = new KProfBudgetGroup[KPROF_BUDGETGROUP_MAX]();
  for (int i = 0; i < KPROF_BUDGETGROUP_MAX; ++i)
    AddBudgetGroupName(static_cast<EKProfBugdetGroup>(i), 0xffff, kBudgetGroupNames[i]);
}

void CKProfile::AddBudgetGroupName(EKProfBugdetGroup eGroup, int32 nFlags, const char* pszName) {
  if (!PLINTH_ASSERT(m_pBudgetGroups, "m_pBudgetGroups", KPROF_STEM, kLineAddBudgetGroupTable)) return;
  // The cast turns a negative id into a very large one, so a single comparison rejects both ends
  // of the range.
  if (!PLINTH_ASSERT(static_cast<uint32>(eGroup) < KPROF_BUDGETGROUP_MAX, "eGroup < KPROF_BUDGETGROUP_MAX",
                     KPROF_STEM, kLineAddBudgetGroupRange))
    return;
  KProfBudgetGroup& group = m_pBudgetGroups[eGroup];
  // The old name is freed before the new one is copied, so pszName must not be the group's own
  // stored name.
  delete[] group.pszGroupName;  // a renamed group keeps no stale copy
  group.pszGroupName = CopyString(pszName);
  group.nBudgetFlags = nFlags;
}

void CKProfile::GetBudgetGroupColor(EKProfBugdetGroup eGroup, int& r, int& g, int& b, int& a) {
  static const int kPalette[4] = {160, 255, 191, 223};
  // The six low bits of the id choose the colour: bits 5 and 0 red, 4 and 1 green, 3 and 2 blue.
  // Group 10 (binary 001010) gives palette entries 0, 1 and 2, that is 160, 255, 191. Ids 0 to 63
  // all differ.
  int s = static_cast<int>(eGroup) % 64;
  auto bit = [s](int n) { return (s >> n) & 1; };
  r = kPalette[2 * bit(5) + bit(0)];
  g = kPalette[2 * bit(4) + bit(1)];
  b = kPalette[2 * bit(3) + bit(2)];
  a = 255;
}

// Case is ignored, so "fileio" finds group 3 under the default names. An unknown or null name
// answers 0, which is also a real group, so callers cannot tell the two apart.
int32 CKProfile::BudgetGroupNameToBudgetGroupID(const char* pszName) const {
  if (!m_pBudgetGroups || !pszName) return 0;
  for (int i = 0; i < KPROF_BUDGETGROUP_MAX; ++i) {
    const char* pszGroup = m_pBudgetGroups[i].pszGroupName;
    if (pszGroup && strcasecmp(pszName, pszGroup) == 0) return i;
  }
  return 0;
}

// ===========================================================================
// Counters
// ===========================================================================
int* CKProfile::FindOrCreateCounter(const char* pszName, CounterGroup_t eGroup) {
  // An existing counter is found even when the table is full; only a new
  // name past the last slot gets the spare.
  for (int i = 0; i < m_NumCounters; ++i)
    if (strcasecmp(m_CounterNames[i], pszName) == 0) return &m_CounterValues[i];
  PLINTH_ASSERT(m_NumCounters + 1 < MAXCOUNTERS, "m_NumCounters+1 < MAXCOUNTERS", KPROF_STEM,
                kLineCounterOverflow);
  // The same limit as the assertion, which only reports. The highest slot handed out is
  // MAXCOUNTERS - 2, so the count stops at MAXCOUNTERS - 1.
  if (m_NumCounters > MAXCOUNTERS - 2) return &g_nSpareCounter;
  int n = m_NumCounters;
  m_CounterNames[n] = CopyString(pszName);
  m_CounterValues[n] = 0;
  m_CounterGroupIds[n] = static_cast<int8>(eGroup);
  m_NumCounters = n + 1;
  // Slots do not move, so the caller may keep this pointer and write through it. After Term the
  // same slot can go to another name.
  return &m_CounterValues[n];
}

// Only values are cleared; names, slots and pointers already handed out stay valid. The spare
// counter belongs to no group and is not touched.
void CKProfile::ResetCounters(CounterGroup_t eGroup) {
  for (int i = 0; i < m_NumCounters; ++i)
    if (static_cast<int32>(m_CounterGroupIds[i]) == static_cast<int32>(eGroup)) m_CounterValues[i] = 0;
}

int32 CKProfile::GetNumCounters() const { return m_NumCounters; }

// Yields the assertion's result, so that each getter can return a neutral value for a bad index
// instead of reading outside the tables.
#define KPROF_CHECK_COUNTER_INDEX(index)                                                                    \
  PLINTH_ASSERT((index) >= 0 && (index) < m_NumCounters, "index >= 0 && index < m_NumCounters", KPROF_STEM, \
                kLineCounterIndex)

const char* CKProfile::GetCounterName(int32 index) const {
  if (!KPROF_CHECK_COUNTER_INDEX(index)) return nullptr;
  return m_CounterNames[index];
}

int32 CKProfile::GetCounterValue(int32 index) const {
  if (!KPROF_CHECK_COUNTER_INDEX(index)) return 0;
  return m_CounterValues[index];
}

const char* CKProfile::GetCounterNameAndValue(int32 index, int& value) const {
  if (!KPROF_CHECK_COUNTER_INDEX(index)) {
    value = 0;
    return nullptr;
  }
  value = m_CounterValues[index];
  return m_CounterNames[index];
}

CounterGroup_t CKProfile::GetCounterGroup(int32 index) const {
  if (!KPROF_CHECK_COUNTER_INDEX(index)) return static_cast<CounterGroup_t>(0);
  return static_cast<CounterGroup_t>(static_cast<int32>(m_CounterGroupIds[index]));
}

#undef KPROF_CHECK_COUNTER_INDEX

// ===========================================================================
// Callback handlers
// ===========================================================================
void CKProfile::RegisterCallbackHandler(IKProfileCallbackHandler* pHandler) {
  m_CallbackLock.LockForCurrentThread();
  // A handler already in the list is not added again, so one registered twice is held once.
  if (std::find(m_CallbackHandlers.begin(), m_CallbackHandlers.end(), pHandler) == m_CallbackHandlers.end())
    m_CallbackHandlers.push_back(pHandler);
  m_CallbackLock.Unlock();
}

void CKProfile::UnregisterCallbackHandler(IKProfileCallbackHandler* pHandler) {
  m_CallbackHandlers.erase(std::remove(m_CallbackHandlers.begin(), m_CallbackHandlers.end(), pHandler),
                           m_CallbackHandlers.end());
}

// ===========================================================================
// Tree queries
// ===========================================================================
namespace {

void FreeNodesBelow(CKProfNode* pNode, const CKProfNode* pRoot) {
  CKProfNode* pChild = pNode->m_pChild;
  while (pChild) {
    // Read before the recursion, which deletes pChild.
    CKProfNode* pNext = pChild->m_pSibling;
    FreeNodesBelow(pChild, pRoot);
    pChild = pNext;
  }
  // The root survives with an empty child list, ready to take new scopes.
  if (pNode != pRoot)
    delete pNode;
  else
    pNode->m_pChild = nullptr;
}

}  // namespace

void CKProfile::FreeNodes_R(CKProfNode* pNode) {
  // Timeline events of these nodes keep their names.
  TimelineForgetProfile(this);
  // Any node but the root is deleted itself while its parent or a sibling may still point at it,
  // so a caller passing one must unlink it first. Term passes the root.
  FreeNodesBelow(pNode, m_pRootNode);
}

// Compares texts, case-sensitively, and pszName must not be null. Later siblings with their whole
// subtrees are searched before the node's own children, so with equal names a sibling's descendant
// is found first.
CKProfNode* CKProfile::FindNode(CKProfNode* pStartNode, const char* pszName) {
  for (CKProfNode* pNode = pStartNode; pNode; pNode = pNode->m_pChild) {
    PLINTH_ASSERT(pNode->m_pszName, "m_pszName", KPROF_HEADER_STEM, kLineReportNodeName);
    if (pNode->m_pszName && strcmp(pNode->m_pszName, pszName) == 0) return pNode;
    // A miss in the sibling chain goes on into this node's own children.
    if (pNode->m_pSibling) {
      if (CKProfNode* pFound = FindNode(pNode->m_pSibling, pszName)) return pFound;
    }
  }
  return nullptr;
}

bool CKProfile::BProfileHasNodesOutsideBudgetGroup_Recursive(CKProfNode* pNode, int32 nGroup) {
  if (!pNode) return false;
  // Uses the all-frames count, which grows only in MarkFrame, so calls of the frame still running
  // do not count yet.
  if (pNode->m_nCallsAllFrames > 0 && pNode->m_nBudgetGroupId != nGroup) return true;
  if (pNode->m_pSibling && BProfileHasNodesOutsideBudgetGroup_Recursive(pNode->m_pSibling, nGroup))
    return true;
  if (pNode->m_pChild && BProfileHasNodesOutsideBudgetGroup_Recursive(pNode->m_pChild, nGroup)) return true;
  return false;
}

double CKProfile::GetFrameTimeOutsideBudgetGroup_Recursive(CKProfNode* pNode, EKProfBugdetGroup eGroup) {
  if (!pNode) return 0;
  double msOwn = 0;
  if (pNode->m_nCallsThisFrame > 0 && pNode->m_nBudgetGroupId != eGroup) {
    msOwn = TicksToMs(pNode->m_TicksThisFrame);
    // Every direct child is taken off, whatever its group, leaving the node's own time. A 10 ms
    // node outside eGroup with a 4 ms child inside it contributes 6; were the child outside too,
    // its own time would be added by the recursion below.
    for (CKProfNode* pChild = pNode->m_pChild; pChild; pChild = pChild->m_pSibling)
      msOwn -= TicksToMs(pChild->m_TicksThisFrame);
  }
  // Runs even when this node was skipped, since nodes below or beside it may still count.
  return msOwn + GetFrameTimeOutsideBudgetGroup_Recursive(pNode->m_pSibling, eGroup) +
         GetFrameTimeOutsideBudgetGroup_Recursive(pNode->m_pChild, eGroup);
}

// 0 means that the profile has no thread entry.
uint32 CKProfile::GetThreadID() { return m_pThreadEntry ? m_pThreadEntry->nThreadId : 0; }

void CKProfile::Validate(CValidator& /*validator*/, const char* /*pchName*/) {}

}  // namespace QuarlKProf

// ===========================================================================
// Exported C entry
// ===========================================================================
extern "C" QuarlKProf::CKProfile* CreateKProfile(void) { return new QuarlKProf::CKProfile(); }
