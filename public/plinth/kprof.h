// kprof.h - the per-thread frame profiler.
//
// Every thread that runs a profiled scope gets its own profile (CKProfile):
// a tree of nodes (CKProfNode) under a root named "Root", one node per scope
// name per place in the call hierarchy. A node counts entries and ticks for
// the frame in progress; a frame mark moves those figures into last-frame,
// all-frames and peak figures, and OutputReport prints the all-frames
// figures as text. Beside the tree a profile keeps twenty budget groups
// (named categories with a display colour), up to 255 named counters and a
// list of callback handlers for host displays.
//
// Nothing is measured until a host starts a profile: while the process-wide
// count g_KProfProfilesRunningCount is 0, a scope costs one load and one
// branch and no profile is created.
//
// The usual host loop, on the thread to be profiled:
//
//     using namespace QuarlKProf;
//     CKProfile* pProfile = GetCurrentThreadKProfile();
//     pProfile->StartProfiling();
//     for (int nFrame = 0; nFrame < 100; ++nFrame) {
//       {
//         KPROF_SCOPE("Simulate", 0, KPROF_BUDGETGROUP_SERVERLOOP, 0);
//         Simulate();          // nested KPROF_SCOPEs become child nodes
//       }
//       pProfile->MarkFrame(); // closes the frame: figures move on
//     }
//     pProfile->StopProfiling();
//     pProfile->OutputReport(KPROF_REPORT_SUMMARY | KPROF_REPORT_CALLGRAPH |
//                                KPROF_REPORT_BY_SELF_TIME | KPROF_REPORT_TOP20,
//                            nullptr, -1);
//
// Threads: a profile and its nodes belong to the thread that owns them and
// have no locks (except the callback list). Start, stop, frame marks and
// scopes run on that thread; reports and exports read the tree without a
// lock, so run them on that thread or while it is quiet. The registry
// (g_KProfManager) is locked; it is taken once per thread, when the thread's
// profile is registered, and by GetAllThreadProfiles.
//
// Choices made by this library where the behaviour is open:
// - Host operations: CKProfile::StartProfiling, StopProfiling, IsProfiling
//   and MarkFrame are inline here. A start counts in m_nEnabled and in
//   g_KProfProfilesRunningCount and, on the first start, enters the root's
//   scope; a stop undoes one start (exiting the root's scope when the last
//   start is undone) and does nothing on a stopped profile; a frame mark
//   closes the root's interval, moves every node's frame figures on, counts
//   the frame in m_nFramesSampled and opens the root again. A frame mark on a
//   stopped profile does nothing. GetCurrentThreadKProfile is exported so
//   that hosts can reach their thread's profile.
// - The node serial counter (CKProfNode::s_iCurrentUniqueNodeID) is advanced
//   atomically, so node ids stay unique when threads create nodes at once.
// - The cache-miss counter (L2CacheCounter) does nothing on this platform and
//   always reports 0 misses.
// - IKProfileCallbackHandler has one operation whose meaning is up to the
//   host; the library stores and removes the pointers and never calls them.
// - The processor pause hint of the report lock is the x86 "pause"
//   instruction.
// - Term leaves the current node on the root: the nodes it frees are never
//   reachable afterwards. Scopes do not touch the budget-group table once
//   Term has freed it.
// - CKProfNode::Validate visits each node once, as a "pChild" of its parent;
//   it does not also walk the sibling and first-child links, which would
//   visit a node once per path to it and so take time exponential in the
//   depth of the tree.
// - A profile whose thread has ended is destroyed when a later registration
//   recycles its slot; pointers to it from an earlier GetAllThreadProfiles
//   snapshot must not be used after that.
// - A report's start-node search also walks the later siblings of a found
//   start node (after its subtree), so every node of that name is summed.
// - A null scope or budget-group name is kept as the empty text; a scope
//   entered inside a scope of null name reports "Assertion Failed:
//   m_pvOrigNameAddress" and carries on.
// - Folded stacks: one line per node, "worker 1 [3627];A;B <self
//   microseconds>\n". The bottom frame is the thread: its kernel name and
//   kernel id ("thread" and 0 for a profile that is not registered); the
//   root node itself is not a frame, its own time is the thread frame's
//   line. The other frames are scope names, outermost first. Self time is
//   rounded to the nearest microsecond and never negative; ';' in a name is
//   written as ':' and line breaks as spaces.
// - Thread names: m_szThreadName holds the kernel's name of the profile's
//   thread (/proc/self/task/TID/comm, as ThreadSetDebugName and CThread set
//   it), read when the profile is registered and again by every report,
//   GetAllThreadProfiles snapshot and export while the thread runs; after
//   the thread has ended the last name read stays.
#ifndef PLINTH_KPROF_H
#define PLINTH_KPROF_H

#include <map>
#include <vector>

#include "plinth/plinthbase.h"
#include "plinth/threadtools.h"

class CValidator;

PLINTH_EXTERN_C_BEGIN
// Number of profile starts in effect in the process; scopes do nothing while
// it is 0. Raised and lowered atomically by profile starts and stops; read by
// scopes without synchronisation.
PLINTH_EXPORT extern int32 volatile g_KProfProfilesRunningCount;
PLINTH_EXTERN_C_END

namespace QuarlKProf {

class CKProfile;
class CKProfNode;

// ---------------------------------------------------------------------------
// Budget groups and report flags
// ---------------------------------------------------------------------------
enum EKProfBugdetGroup : int32 {
  KPROF_BUDGETGROUP_UNBUDGETED = 0,
  KPROF_BUDGETGROUP_DORMANT = 1,  // idle time: reports treat it as sleep
  KPROF_BUDGETGROUP_WIDGETRY = 2,
  KPROF_BUDGETGROUP_FILEIO = 3,
  KPROF_BUDGETGROUP_CLIENTMODULE = 4,
  KPROF_BUDGETGROUP_SHELLFRONTEND = 5,
  KPROF_BUDGETGROUP_NETCODE = 6,
  KPROF_BUDGETGROUP_CIPHERING = 7,
  KPROF_BUDGETGROUP_OVERLAYPAINT = 8,
  KPROF_BUDGETGROUP_OVERLAYKEYS = 9,
  KPROF_BUDGETGROUP_INTERPROC = 10,
  KPROF_BUDGETGROUP_OVERLAYFRONTEND = 11,
  KPROF_BUDGETGROUP_CALLBACKPUMP = 12,
  KPROF_BUDGETGROUP_LOGWRITER = 13,  // the spew group check runs in this group
  KPROF_BUDGETGROUP_TASKS = 14,
  KPROF_BUDGETGROUP_PEERLINK = 15,
  KPROF_BUDGETGROUP_SERVERLOOP = 16,
  KPROF_BUDGETGROUP_BROADCASTING = 17,
  KPROF_BUDGETGROUP_WORKERITEM = 18,
  KPROF_BUDGETGROUP_COUCHMODE = 19,
  KPROF_BUDGETGROUP_MAX = 20
};

// Counter groups are chosen by the callers; a profile stores a counter's
// group in 8 bits and compares it after sign extension.
enum CounterGroup_t : int32 { COUNTER_GROUP_DEFAULT = 0 };

// Bits of OutputReport's nReportFlags.
enum EKProfReportFlags {
  KPROF_REPORT_SUMMARY = 0x001,
  KPROF_REPORT_CALLGRAPH = 0x002,          // sums, frame and call averages, count, peak
  KPROF_REPORT_CALLGRAPH_COMPACT = 0x004,  // frame averages and count
  KPROF_REPORT_BY_TIME = 0x008,            // sorted by time including children
  KPROF_REPORT_BY_SELF_TIME = 0x010,       // sorted by time without children
  KPROF_REPORT_BY_AVG_TIME = 0x020,        // sorted by average time including children
  KPROF_REPORT_BY_AVG_SELF_TIME = 0x040,   // sorted by average time without children
  KPROF_REPORT_BY_PEAK = 0x080,            // sorted by peak
  KPROF_REPORT_BY_PEAK_OVER_AVG = 0x100,   // sorted by peak over average
  KPROF_REPORT_TOP20 = 0x200               // at most 20 rows per sorted listing
};

#define MAX_THREADS_TO_KPROF_AT_ONCE 512
#define MAXCOUNTERS 256

// ---------------------------------------------------------------------------
// Cache-miss counter of a node: a no-op on this platform (always 0 misses).
// ---------------------------------------------------------------------------
class L2CacheCounter {
 public:
  L2CacheCounter() : m_nMisses(0) {}
  void Start() {}
  void Stop() {}
  int32 GetL2CacheMisses() const { return m_nMisses; }
  // Owns nothing to account for.
  void Validate(CValidator& /*validator*/, const char* /*pchName*/) {}

 private:
  int32 m_nMisses;
};

// ---------------------------------------------------------------------------
// CKProfNode: one scope name at one place of a thread's call tree.
//
// Figures are ticks of Plat_RelativeTicks; reports convert them with
// g_ClockSpeedMillisecondsMultiplier. The fields are public for host
// displays to read; only the owning thread changes them. No locks.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CKProfNode {
 public:
  // Builds a node with a copy of the name. The budget group is taken as given
  // except for the very first node of the process (group 0); a node in group
  // 0 under a parent takes the parent's group. The node is not linked into
  // the parent's child list (GetSubNode does that).
  CKProfNode(const char* pszName, CKProfNode* pParent, CKProfile* pOwnerProfile, int nBudgetGroup);
  ~CKProfNode();
  CKProfNode(const CKProfNode&) = delete;
  CKProfNode& operator=(const CKProfNode&) = delete;

  // Counts an entry; the outermost entry reads the clock and keeps
  // pvEntryData. No allocation, no lock.
  void EnterScope(void* pvEntryData);
  // Leaves one entry; true when the node is no longer open. The outermost
  // exit adds the interval to this frame's ticks unless a frame mark came in
  // between. On a closed node: reports "Assertion Failed: m_nRecursions > 0"
  // and returns true without changing anything.
  bool ExitScope();

  // These act on this node, its later siblings and all their descendants.
  void Pause();      // closes the open intervals (adds their ticks)
  void Resume();     // restarts the open intervals from now
  void Reset();      // zeroes every figure; open entries stay open
  void MarkFrame();  // moves this frame's figures into last/all/peak
  void ResetPeak();  // zeroes the peak figures

  // Sets this frame's ticks of this node only to the given milliseconds
  // (0 when the clock multiplier is not positive).
  void SetCurFrameTime(unsigned long nMilliseconds);

  // The child entered with this exact name pointer, created (and linked at
  // the head of the child list) the first time. Creating a node makes sure
  // the calling thread has a registered profile. Never null. nDetailLevel and
  // nBudgetFlags are not used here.
  CKProfNode* GetSubNode(const char* pszName, int nDetailLevel, EKProfBugdetGroup eBudgetGroup,
                         int nBudgetFlags);
  CKProfNode* GetSubNode(const char* pszName, int nDetailLevel, EKProfBugdetGroup eBudgetGroup);

  // Accounts in a validator for this node (its name copy) and, under the
  // label "pChild", for each of its children and their subtrees, each node
  // visited once.
  void Validate(CValidator& validator, const char* pchName);

  const char* GetName() const { return m_pszName; }
  CKProfNode* GetParent() const { return m_pParent; }
  CKProfNode* GetChild() const { return m_pChild; }
  CKProfNode* GetSibling() const { return m_pSibling; }

  char* m_pszName;                  // owned copy of the scope name
  const char* m_pvOrigNameAddress;  // the caller's name pointer; children match on it
  int64 m_Stopwatch;                // start tick while open, else the last interval
  L2CacheCounter m_L2Cache;
  int32 m_nMissesThisFrame;
  int32 m_nMissesAllFrames;
  int32 m_nRecursions;  // entries currently open
  int32 m_nCallsThisFrame;
  int64 m_TicksThisFrame;
  int32 m_nCallsLastFrame;
  int64 m_TicksLastFrame;
  int32 m_nCallsAllFrames;
  int64 m_TicksAllFrames;
  int64 m_PeakFrameTicks;
  CKProfNode* m_pParent;   // null for a root
  CKProfNode* m_pChild;    // first child; the list is newest first
  CKProfNode* m_pSibling;  // next sibling
  void* m_pEntryData;      // entry data of the open outermost entry
  int32 m_nBudgetGroupId;
  int32 m_nSpare;  // -1; not used by the library
  int32 m_nUniqueId;
  CKProfile* m_pOwnerProfile;  // whose cache-measurement switches apply

  // Serial number of the next node created in the process.
  static int32 s_iCurrentUniqueNodeID;
};

// ---------------------------------------------------------------------------
// Profile side tables
// ---------------------------------------------------------------------------
struct KProfBudgetGroup {
  char* pszGroupName;  // owned copy
  int32 nBudgetFlags;
};

// Implemented by host code for its profiling displays. The library keeps
// the registered pointers (CKProfile::RegisterCallbackHandler) and never
// calls them; when and with what event numbers a host calls them is the
// host's affair.
class IKProfileCallbackHandler {
 public:
  virtual void OnKProfileEvent(CKProfile* pProfile, int nEvent) = 0;

 protected:
  ~IKProfileCallbackHandler() {}
};

// One row of the sorted report listings: all nodes of one scope name
// (compared without regard to case).
struct TimeSums_t {
  const char* pszScopeName;  // the name copy of the first node of the row
  uint32 nCalls;
  double msTotal;  // including children
  double msSelf;   // without children
  double msPeak;   // largest per-frame milliseconds of those nodes
};

typedef void (*KProfOutputFunc_t)(const char* pszText);
typedef bool (*KProfSortFunc_t)(const TimeSums_t& first, const TimeSums_t& second);
// Receives one folded-stacks line (ending in a newline).
typedef void (*KProfFoldedLineFunc_t)(const char* pszLine, void* pvContext);

struct KProfThreadEntry;

// ---------------------------------------------------------------------------
// CKProfile: one thread's profile. Used by its own thread; only the callback
// list is locked.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT CKProfile {
 public:
  CKProfile();
  ~CKProfile();
  CKProfile(const CKProfile&) = delete;
  CKProfile& operator=(const CKProfile&) = delete;

  // Frees the budget groups, the counters and every node below the root.
  void Term();

  // --- Host operations (run them on the profile's own thread) ------------
  // Counts one start; the first start opens the root's scope.
  void StartProfiling() {
    ThreadInterlockedIncrement(&g_KProfProfilesRunningCount);
    if (++m_nEnabled == 1) m_pRootNode->EnterScope(nullptr);
  }
  // Undoes one start; the last one closes the root's scope. Does nothing on a
  // profile that is not running.
  void StopProfiling() {
    if (m_nEnabled == 0) return;
    if (--m_nEnabled == 0) m_pRootNode->ExitScope();
    ThreadInterlockedDecrement(&g_KProfProfilesRunningCount);
  }
  bool IsProfiling() const { return m_nEnabled != 0; }
  // Ends a frame: the root's interval closes, every node's frame figures move
  // on, the frame is counted and the root opens again. Does nothing while
  // the profile is not running.
  void MarkFrame() {
    if (m_nEnabled == 0) return;
    m_pRootNode->ExitScope();
    m_pRootNode->MarkFrame();
    ++m_nFramesSampled;
    m_pRootNode->EnterScope(nullptr);
  }

  // --- Budget groups -------------------------------------------------------
  // Builds the table of the twenty groups (flags 0xffff each).
  void CreateBudgetGroups();
  // Names a group (a copy is kept). Reports an assertion and does nothing
  // without a table or for a group above 19.
  void AddBudgetGroupName(EKProfBugdetGroup eGroup, int32 nFlags, const char* pszName);
  // Display colour of a group (alpha 255).
  void GetBudgetGroupColor(EKProfBugdetGroup eGroup, int& r, int& g, int& b, int& a);
  // Index of the group of that name (ignoring case), 0 when none matches.
  int32 BudgetGroupNameToBudgetGroupID(const char* pszName) const;

  // --- Counters --------------------------------------------------------------
  // The value of the counter of that name (ignoring case), created at 0 the
  // first time. The address stays valid until Term. Past 255 counters:
  // reports an assertion and returns a spare shared by all profiles.
  int* FindOrCreateCounter(const char* pszName, CounterGroup_t eGroup);
  void ResetCounters(CounterGroup_t eGroup);
  int32 GetNumCounters() const;
  // Out of range: report an assertion and answer null, 0 or group 0.
  const char* GetCounterName(int32 index) const;
  int32 GetCounterValue(int32 index) const;
  const char* GetCounterNameAndValue(int32 index, int& value) const;
  CounterGroup_t GetCounterGroup(int32 index) const;

  // --- Callback handlers ------------------------------------------------------
  // Appends a handler once (takes m_CallbackLock).
  void RegisterCallbackHandler(IKProfileCallbackHandler* pHandler);
  // Removes every occurrence; takes no lock, so never run it beside
  // RegisterCallbackHandler or a reader of the list on another thread.
  void UnregisterCallbackHandler(IKProfileCallbackHandler* pHandler);

  // --- Tree queries ------------------------------------------------------------
  // Frees the subtree below pNode (pNode itself too unless it is the root).
  void FreeNodes_R(CKProfNode* pNode);
  // Depth first: the node, then its sibling chain, then its first child.
  // Null when no node of that name (case-sensitive) is found.
  CKProfNode* FindNode(CKProfNode* pStartNode, const char* pszName);
  double GetFrameTimeOutsideBudgetGroup_Recursive(CKProfNode* pNode, EKProfBugdetGroup eGroup);
  bool BProfileHasNodesOutsideBudgetGroup_Recursive(CKProfNode* pNode, int32 nGroup);
  // Kernel id of the registered thread, 0 when unregistered.
  uint32 GetThreadID();
  // Profiles account for nothing of their own.
  void Validate(CValidator& validator, const char* pchName);

  // --- Reports -------------------------------------------------------------------
  // Formats one piece of text for m_pOutputFunc (cut to 1023 characters) or,
  // without one, hands it to the spew message path.
  void Dump(const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
  void DumpNodes(CKProfNode* pNode, int nDepth, bool bCompact);
  void SumTimes(const char* pszStartNode, int nBudgetGroup);
  void SumTimes(CKProfNode* pNode, int nBudgetGroup);
  void DumpSorted(const char* pszHeading, double msTotalTime, KProfSortFunc_t pfnSort, int nMaxRows);
  // Prints a report (nReportFlags: EKProfReportFlags) starting at the first
  // node named pszStartNode (null: the root), summing only nodes of
  // nBudgetGroup (-1: all). Reports of all profiles run one at a time under
  // a process-wide recursive spin lock. The last line is always a tab.
  void OutputReport(int nReportFlags, const char* pszStartNode, int nBudgetGroup);
  // Writes the tree below pStartNode (null: the root) as folded stacks, one
  // line per node, "main [4242];A;B 1234\n": the thread frame (kernel name
  // and id), then the scope names down to the node, then the node's
  // all-frames self time in microseconds: the input of flame-graph tools
  // (plinth-flamegraph). With the root as start node its own line is the
  // thread frame alone. Each line goes to
  // pfnLine, or through Dump when pfnLine is null (which cuts lines longer
  // than Dump's limit). Returns the number of lines. Takes the report lock.
  int OutputFoldedStacks(CKProfNode* pStartNode, KProfFoldedLineFunc_t pfnLine, void* pvContext);

  KProfOutputFunc_t m_pOutputFunc;  // null: the spew message path
  int32 m_nEnabled;                 // start count; running while not 0
  bool m_bAtRoot;                   // the current node is the root
  CKProfNode* m_pCurrentNode;       // node of the innermost open scope
  CKProfNode* m_pRootNode;
  int32 m_nFramesSampled;  // frames counted for reports
  int32 m_nReservedInt;
  KProfBudgetGroup* m_pBudgetGroups;  // KPROF_BUDGETGROUP_MAX entries
  bool m_bL2CacheRequested;
  bool m_bL2CacheAvailable;
  int32 m_CounterValues[MAXCOUNTERS];
  int8 m_CounterGroupIds[MAXCOUNTERS];
  char* m_CounterNames[MAXCOUNTERS];
  int32 m_NumCounters;
  char m_szThreadName[260];          // the thread's kernel name (see the top of this file)
  KProfThreadEntry* m_pThreadEntry;  // registry entry; null when unregistered
  std::map<CKProfNode*, double> m_SelfTimes;
  std::map<const char*, int32> m_TimeSumIndex;
  std::vector<TimeSums_t> m_TimeSums;
  CKProfNode* m_pReportStartNode;
  const char* m_pszReportStartName;
  QuarlThreadTools::CThreadSpinLock m_CallbackLock;
  std::vector<IKProfileCallbackHandler*> m_CallbackHandlers;
};

// ---------------------------------------------------------------------------
// Per-thread registry
// ---------------------------------------------------------------------------
struct KProfThreadEntry {
  uint32 nThreadId;    // first field: read by CKProfile::GetThreadID
  uint32 nRunningRef;  // tested with ThreadIsThreadRunning
  CKProfile* pProfile;
  bool abHostFlags[4];  // flag 0 is raised for new threads while m_bFlagNewThreads
  int32 nHostInt0;
  int32 nHostInt1;
  int64 nHostValue;
};

// A snapshot of the registered profiles. Owns the pointer array only.
class PLINTH_EXPORT CKProfileArray {
 public:
  CKProfileArray() : m_ppProfiles(nullptr), m_nCount(0) {}
  ~CKProfileArray();
  CKProfileArray(const CKProfileArray&) = delete;
  CKProfileArray& operator=(const CKProfileArray&) = delete;

  CKProfile** m_ppProfiles;
  int32 m_nCount;
};

// The registry of thread profiles: 512 slots, guarded by m_Lock. The slot of
// a thread that has ended is recycled (and its profile destroyed) by a later
// registration.
class PLINTH_EXPORT CKProfManager {
 public:
  CKProfManager();
  ~CKProfManager();
  CKProfManager(const CKProfManager&) = delete;
  CKProfManager& operator=(const CKProfManager&) = delete;

  // Fills pOut with the profiles of all occupied slots, in slot order
  // (entries of ended threads not yet recycled included). Does nothing for a
  // null pOut; allocates nothing when no slot is occupied (pOut's earlier
  // pointer array then stays). Refilling an array frees the pointer array of
  // its earlier fill. Takes m_Lock.
  void GetAllThreadProfiles(CKProfileArray* pOut);

  QuarlThreadTools::CThreadMutex m_Lock;
  bool m_bFlagNewThreads;
  KProfThreadEntry* m_pEntries[MAX_THREADS_TO_KPROF_AT_ONCE];
  int64 m_nHostValue;
};

// The registry and the per-thread profile slot, built at load.
PLINTH_EXPORT extern CKProfManager g_KProfManager;
PLINTH_EXPORT extern QuarlThreadTools::CThreadLocalBase g_KProfile;

// The calling thread's profile, created and registered on first use; never
// null. Registration takes g_KProfManager.m_Lock once per thread. When all
// 512 slots belong to running threads it reports "Assertion Failed: No room
// for new profile in kprof thread profile list, grow
// MAX_THREADS_TO_KPROF_AT_ONCE" (while holding the lock) and the profile
// works unregistered.
PLINTH_EXPORT CKProfile* GetCurrentThreadKProfile();

// ---------------------------------------------------------------------------
// KProfScopeGuard: a profiled scope. Construction enters the scope, the
// destructor leaves it. While no profile runs in the process it costs one
// load and one branch. The name pointer identifies the scope: pass a string
// literal or another pointer that stays valid and constant for the process.
// ---------------------------------------------------------------------------
class PLINTH_EXPORT KProfScopeGuard {
 public:
  KProfScopeGuard(const char* pszName, int nDetailLevel, EKProfBugdetGroup eBudgetGroup, int nBudgetFlags)
      : m_pProfile(nullptr), m_bEntered(false) {
    if (__builtin_expect(__atomic_load_n(&g_KProfProfilesRunningCount, __ATOMIC_RELAXED) != 0, 0))
      Enter(pszName, nDetailLevel, eBudgetGroup, nBudgetFlags);
  }
  ~KProfScopeGuard() {
    if (__builtin_expect(m_bEntered, 0)) Leave();
  }
  KProfScopeGuard(const KProfScopeGuard&) = delete;
  KProfScopeGuard& operator=(const KProfScopeGuard&) = delete;

  CKProfile* GetProfile() const { return m_pProfile; }
  bool BEntered() const { return m_bEntered; }

 private:
  void Enter(const char* pszName, int nDetailLevel, EKProfBugdetGroup eBudgetGroup, int nBudgetFlags);
  void Leave();

  CKProfile* m_pProfile;  // null while inert
  bool m_bEntered;
};

}  // namespace QuarlKProf

PLINTH_EXTERN_C_BEGIN
// Allocates a new, unregistered profile; the caller owns it.
PLINTH_EXPORT QuarlKProf::CKProfile* CreateKProfile(void);
PLINTH_EXTERN_C_END

// A profiled scope until the end of the enclosing block:
//     KPROF_SCOPE("Physics", 0, QuarlKProf::KPROF_BUDGETGROUP_SERVERLOOP, 0);
#define KPROF_SCOPE_CONCAT2(a, b) a##b
#define KPROF_SCOPE_CONCAT(a, b) KPROF_SCOPE_CONCAT2(a, b)
#define KPROF_SCOPE(pszName, nDetailLevel, eBudgetGroup, nBudgetFlags)          \
  ::QuarlKProf::KProfScopeGuard KPROF_SCOPE_CONCAT(kprofScopeGuard_, __LINE__)( \
      (pszName), (nDetailLevel), static_cast<::QuarlKProf::EKProfBugdetGroup>(eBudgetGroup), (nBudgetFlags))

// ---------------------------------------------------------------------------
// Timeline capture: every scope instance, frame mark and counter value of
// the profiled threads on one time axis, written as trace-event JSON that
// Perfetto's UI (ui.perfetto.dev), chrome://tracing and speedscope open.
//
//     KProf_StartTimeline(0);              // default size per thread
//     ... frames run on profiled threads ...
//     KProf_StopTimeline();
//     KProf_WriteTimeline("trace.json");   // then open it in ui.perfetto.dev
//
// What is captured: while a capture runs, every scope of a running profile
// that closes (its outermost entry to its outermost exit; a direct
// recursion into the same scope is one instance) becomes a complete event
// ("ph":"X") with the scope name, the budget group's name as category,
// start and duration in microseconds from the capture start (three
// decimals, both taken from the same nanosecond integers, so children never
// end after their parents). A scope opened before the capture started is
// shown from the capture start. A frame mark becomes an instant event
// "FrameMark" ("ph":"i", "s":"t") and each of the profile's counters a
// counter event ("ph":"C") named "NAME [TID]" with its value at that mark.
// Each thread gets thread_name metadata "NAME [TID]" with its kernel name
// and a sort index in the order of the kernel ids; its events are written
// by start time, longer ones first at equal starts. A scope whose time was
// paused and resumed is shown from its resumption.
//
// Bounds: each thread records into its own ring of nEventsPerThread events
// (0: PLINTH_KPROF_TRACE_EVENTS, else 65536; kept within 16 and 4194304);
// a full ring drops its oldest events first. The count of dropped events is
// in the JSON ("otherData": "dropped_events" and
// "dropped_events_by_thread") and from KProf_GetTimelineDroppedEvents.
// Each event takes 32 bytes; a ring is allocated by its thread's first event
// of a capture and reused by later captures; the rings of ended threads are
// freed by the next start.
//
// Cost: while no capture runs a scope pays one more load and branch on its
// exit; while one runs a closing scope stores one event (no lock, no clock
// read beyond the profiler's own), and a thread's first event of a capture
// takes a mutex once.
//
// Threads: the calls may come from any thread and are serialised. Writing
// stops a running capture first. A scope closing on another thread while
// the capture stops may or may not be in the capture.
// ---------------------------------------------------------------------------
PLINTH_EXTERN_C_BEGIN
// Starts a capture on every profiled thread (earlier events are discarded).
// False, and nothing changes, while a capture runs already.
PLINTH_EXPORT bool KProf_StartTimeline(uint32 nEventsPerThread);
// Stops the running capture; its events stay until the next start.
PLINTH_EXPORT void KProf_StopTimeline(void);
PLINTH_EXPORT bool KProf_IsTimelineRunning(void);
// Events the rings of the last capture dropped because they were full.
PLINTH_EXPORT uint64 KProf_GetTimelineDroppedEvents(void);
// Writes the last capture as trace-event JSON to the file (created or
// truncated, mode 0644 before the umask) or to an open descriptor. False
// when the file cannot be opened or written (errno tells why).
PLINTH_EXPORT bool KProf_WriteTimeline(const char* pszPath);
PLINTH_EXPORT bool KProf_WriteTimelineToFd(int fd);
PLINTH_EXTERN_C_END

// One-word forms with the defaults of KPROF_SCOPE (detail level 0, budget
// group 0, so the scope takes its parent's group, budget flags 0):
//     PLINTH_PROFILE_SCOPE("Physics");
//     PLINTH_PROFILE_FUNCTION();   // named after the enclosing function
#define PLINTH_PROFILE_SCOPE(pszName) KPROF_SCOPE((pszName), 0, ::QuarlKProf::KPROF_BUDGETGROUP_UNBUDGETED, 0)
#define PLINTH_PROFILE_FUNCTION() PLINTH_PROFILE_SCOPE(__func__)

#endif  // PLINTH_KPROF_H
