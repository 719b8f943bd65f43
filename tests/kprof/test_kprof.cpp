// Profile nodes and the profile object: timing, frame marks, child lookup,
// budget groups, counters, callback handlers, tree queries and teardown.
#include <gtest/gtest.h>
#include <plinth/kprof.h>
#include <plinth/platform.h>
#include <plinth/validator.h>

#include <memory>
#include <string>
#include <vector>

#include "kprof_test_util.h"

using namespace QuarlKProf;
using kprof_test::RunFrame;
using kprof_test::SpewCapture;

namespace {

// Distinct name pointers, so tests choose which scopes share a node.
const char kA[] = "A";
const char kB[] = "B";
const char kC[] = "C";
// Has the same text as kA but a different address, so a lookup by text and a lookup by pointer
// give different answers for it.
const char kAAgain[] = "A";

// Makes a profile separate from the calling thread's own one, so each test starts with a bare root
// node and default budget groups. The unique_ptr deletes it when the test ends.
std::unique_ptr<CKProfile> NewProfile() { return std::unique_ptr<CKProfile>(CreateKProfile()); }

// The call and time figures of one node, copied so that a test can compare them before and after
// an operation. A value-initialised Figures{} has zero in each field and serves as the expected
// state after a reset.
struct Figures {
  int32 calls, callsLast, callsAll;
  int64 ticks, ticksLast, ticksAll, peak;
};
// The initialisers are matched to the fields of Figures by position. Swapping two of the same type
// would still compile and would compare the wrong figures.
Figures Snapshot(const CKProfNode* p) {
  return {p->m_nCallsThisFrame, p->m_nCallsLastFrame, p->m_nCallsAllFrames, p->m_TicksThisFrame,
          p->m_TicksLastFrame,  p->m_TicksAllFrames,  p->m_PeakFrameTicks};
}
bool operator==(const Figures& a, const Figures& b) {
  return a.calls == b.calls && a.callsLast == b.callsLast && a.callsAll == b.callsAll && a.ticks == b.ticks &&
         a.ticksLast == b.ticksLast && a.ticksAll == b.ticksAll && a.peak == b.peak;
}

}  // namespace

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------
TEST(KProfNode, GetSubNodeMatchesByPointerNewestFirstAndInheritsGroup) {
  auto profile = NewProfile();
  CKProfNode* pRoot = profile->m_pRootNode;
  EXPECT_STREQ(pRoot->m_pszName, "Root");
  EXPECT_EQ(pRoot->m_nBudgetGroupId, 0);
  EXPECT_EQ(pRoot->m_pOwnerProfile, profile.get());

  CKProfNode* pA = pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_SHELLFRONTEND);
  // The child is found by its name pointer, so the group passed here is ignored. The check for
  // group 5 further down shows that the group given at creation stays.
  EXPECT_EQ(pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_NETCODE), pA);  // found, group unchanged
  CKProfNode* pA2 = pRoot->GetSubNode(kAAgain, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  EXPECT_NE(pA2, pA);  // same text, other pointer: a second child
  // New children go to the head of the list, so the root points at the second child and that one
  // links to the first.
  EXPECT_EQ(pRoot->m_pChild, pA2);
  EXPECT_EQ(pA2->m_pSibling, pA);
  EXPECT_EQ(pA->m_pSibling, nullptr);
  EXPECT_EQ(pA->m_pParent, pRoot);
  EXPECT_EQ(pA->m_pvOrigNameAddress, kA);
  EXPECT_NE(pA->m_pszName, kA);  // an owned copy
  EXPECT_STREQ(pA->m_pszName, "A");
  EXPECT_EQ(pA->m_nSpare, -1);
  // Ids grow in creation order, whatever the place in the sibling list.
  EXPECT_GT(pA2->m_nUniqueId, pA->m_nUniqueId);
  // Nodes are owned by the thread's profile, whichever tree they are in.
  EXPECT_EQ(pA->m_pOwnerProfile, GetCurrentThreadKProfile());

  EXPECT_EQ(pA->m_nBudgetGroupId, 5);
  // Passing KPROF_BUDGETGROUP_UNBUDGETED, which is 0, for a new node means that it takes its
  // parent's group. Here kB under pA gets 5, while kC names group 3 and keeps it.
  EXPECT_EQ(pA->GetSubNode(kB, 0, KPROF_BUDGETGROUP_UNBUDGETED)->m_nBudgetGroupId, 5);  // inherits
  EXPECT_EQ(pA->GetSubNode(kC, 0, KPROF_BUDGETGROUP_FILEIO)->m_nBudgetGroupId, 3);      // keeps its own
  EXPECT_EQ(pA2->m_nBudgetGroupId, 0);                                                  // the root's group
}

TEST(KProfNode, NestedEntriesMeasureOneOutermostInterval) {
  auto profile = NewProfile();
  CKProfNode* pA = profile->m_pRootNode->GetSubNode(kA, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  int outer = 0, inner = 0;
  pA->EnterScope(&outer);
  // While an interval is open m_Stopwatch holds the tick at which it began. Once the interval is
  // closed the same field holds its length, as the end of this test checks.
  int64 start = pA->m_Stopwatch;
  pA->EnterScope(&inner);
  EXPECT_EQ(pA->m_Stopwatch, start);  // a nested entry does not restart the interval
  EXPECT_EQ(pA->m_pEntryData, &outer);
  EXPECT_EQ(pA->m_nRecursions, 2);
  // An exit returns false while an outer entry is still open, and it books no time. Only the exit
  // that brings m_nRecursions to zero adds the interval.
  EXPECT_FALSE(pA->ExitScope());
  EXPECT_EQ(pA->m_TicksThisFrame, 0);
  // Read before the closing exit, so the clock reading taken by the exit cannot be earlier. That
  // makes before - start a lower bound for the booked time, where an exact value could not be
  // predicted.
  uint64 before = Plat_RelativeTicks();
  EXPECT_TRUE(pA->ExitScope());
  // Each entry counts as a call, nested or not, although the two together give one interval.
  EXPECT_EQ(pA->m_nCallsThisFrame, 2);
  EXPECT_EQ(pA->m_nRecursions, 0);
  EXPECT_GE(pA->m_TicksThisFrame, static_cast<int64>(before) - start);
  EXPECT_EQ(pA->m_Stopwatch, pA->m_TicksThisFrame);  // the interval just closed
  EXPECT_EQ(pA->m_pEntryData, nullptr);
}

TEST(KProfNode, ExitOnClosedNodeAssertsAndChangesNothing) {
  SpewCapture spew;
  auto profile = NewProfile();
  CKProfNode* pA = profile->m_pRootNode->GetSubNode(kA, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  // Gives the node nonzero figures for the last frame, the totals and the peak, so that a stray
  // change to them by the extra exit would show.
  RunFrame(*profile, 10, {{pA, 4, 1}});
  Figures before = Snapshot(pA);
  // The unmatched exit still returns true, just as the exit of an outermost entry does. The
  // recursion count stays at zero and does not go negative, so a later entry starts a normal
  // interval.
  EXPECT_TRUE(pA->ExitScope());
  EXPECT_TRUE(Snapshot(pA) == before);
  EXPECT_EQ(pA->m_nRecursions, 0);
  auto asserts = spew.Asserts();
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_NE(asserts[0].find("kprof ("), std::string::npos) << asserts[0];
  EXPECT_NE(asserts[0].find("Assertion Failed: m_nRecursions > 0"), std::string::npos) << asserts[0];
}

TEST(KProfNode, IntervalOpenAcrossFrameMarkIsDropped) {
  auto profile = NewProfile();
  CKProfNode* pA = profile->m_pRootNode->GetSubNode(kA, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  int data = 0;
  pA->EnterScope(&data);
  // The mark starts at the root and reaches pA while its entry is open. The call was counted on
  // entry and moves into the totals, but no time has been booked yet, so the tick total stays
  // zero.
  profile->m_pRootNode->MarkFrame();
  EXPECT_EQ(pA->m_TicksAllFrames, 0);
  EXPECT_EQ(pA->m_nCallsAllFrames, 1);
  // The entry count returns to zero and the exit reports true, yet the time since the entry is
  // booked neither to the old frame nor to the new one.
  EXPECT_TRUE(pA->ExitScope());
  EXPECT_EQ(pA->m_TicksThisFrame, 0);
  EXPECT_EQ(pA->m_pEntryData, &data);  // kept: the exit did not close an interval
  // A second mark shows that nothing of the dropped interval turns up one frame late.
  profile->m_pRootNode->MarkFrame();
  EXPECT_EQ(pA->m_TicksAllFrames, 0);
}

TEST(KProfNode, MarkFrameMovesFiguresAndKeepsPeak) {
  struct Row {
    // ms is the time of the frame under test and peakMs that of the frame before it. The rows
    // cover a frame below the peak (7 after 9 leaves 9), above it (12 after 9 gives 12), equal to
    // it, and no time at all.
    unsigned long ms, peakMs;
    int64 expectPeakMs;
  } rows[] = {{7, 9, 9}, {12, 9, 12}, {9, 9, 9}, {0, 0, 0}};
  for (const Row& r : rows) {
    auto profile = NewProfile();
    CKProfNode* pA = profile->m_pRootNode->GetSubNode(kA, 0, KPROF_BUDGETGROUP_UNBUDGETED);
    // Sets a time without entering the node, so this first frame adds ticks but no call. That is
    // why the total of calls is 1 at the end, not 2.
    pA->SetCurFrameTime(r.peakMs);
    pA->MarkFrame();  // peak from an earlier frame
    // The total already holds the earlier frame's ticks, so only the growth from here on belongs
    // to the frame under test. For the row 12 after 9 the total goes from 9000000 to 21000000.
    int64 allBefore = pA->m_TicksAllFrames;
    pA->EnterScope(nullptr);
    pA->ExitScope();
    pA->SetCurFrameTime(r.ms);
    pA->MarkFrame();
    SCOPED_TRACE(r.ms);
    EXPECT_EQ(pA->m_PeakFrameTicks, r.expectPeakMs * 1000000);
    EXPECT_EQ(pA->m_TicksAllFrames - allBefore, static_cast<int64>(r.ms) * 1000000);
    EXPECT_EQ(pA->m_TicksLastFrame, static_cast<int64>(r.ms) * 1000000);
    EXPECT_EQ(pA->m_nCallsLastFrame, 1);
    EXPECT_EQ(pA->m_nCallsAllFrames, 1);
    EXPECT_EQ(pA->m_TicksThisFrame, 0);
    EXPECT_EQ(pA->m_nCallsThisFrame, 0);
  }
}

TEST(KProfNode, SetCurFrameTimeConvertsThroughSinglePrecision) {
  auto profile = NewProfile();
  CKProfNode* pRoot = profile->m_pRootNode;
  // The expected tick values in these tests rest on this factor: one tick is 1e-6 milliseconds, so
  // 16 ms become 16 / 1e-6 = 16000000 ticks. With another factor the checks below would mean
  // nothing, hence an ASSERT.
  ASSERT_DOUBLE_EQ(g_ClockSpeedMillisecondsMultiplier, 1e-6);
  pRoot->SetCurFrameTime(16);
  EXPECT_EQ(pRoot->m_TicksThisFrame, 16000000);
  // The value is 2^24 + 1, halfway between the neighbouring floats 16777216 and 16777218. The tie
  // goes to the even significand, which is the lower one.
  pRoot->SetCurFrameTime(16777217);  // not representable as a float: 16777216
  // The LL suffix makes the multiplication 64 bits wide, because the product is about 1.68e13 and
  // would overflow an int.
  EXPECT_EQ(pRoot->m_TicksThisFrame, 16777216LL * 1000000);
  pRoot->SetCurFrameTime(0);
  EXPECT_EQ(pRoot->m_TicksThisFrame, 0);
}

TEST(KProfNode, TreeWideOperationsCoverSiblingsAndDescendants) {
  auto profile = NewProfile();
  CKProfNode* pRoot = profile->m_pRootNode;
  CKProfNode* pA = pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  // Created after pA, so the root's child list is pB, then pA. The calls that start from a child
  // at the end of this test depend on that order.
  CKProfNode* pB = pRoot->GetSubNode(kB, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  CKProfNode* pC = pA->GetSubNode(kC, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  RunFrame(*profile, 10, {{pA, 5, 1}, {pB, 3, 1}, {pC, 2, 1}});

  // Pause closes open intervals of every node; resume restarts them.
  pC->EnterScope(nullptr);
  // Nodes can be entered directly without their parents. This leaves pC and pB open while pA stays
  // closed, so one walk meets both cases.
  pB->EnterScope(nullptr);
  pRoot->Pause();
  // Pause has booked the open interval into the current frame and left its length in m_Stopwatch.
  // Only the sign can be checked, as the interval may be too short for the clock to show.
  int64 pausedC = pC->m_TicksThisFrame;
  EXPECT_GE(pausedC, 0);
  EXPECT_EQ(pC->m_Stopwatch, pausedC);
  EXPECT_EQ(pA->m_TicksThisFrame, 0);  // not open: untouched
  // Taken before Resume, so a restarted stopwatch must hold this tick or a later one. A stopwatch
  // still holding the short paused interval would fall far below it.
  uint64 beforeResume = Plat_RelativeTicks();
  pRoot->Resume();
  EXPECT_GE(pC->m_Stopwatch, static_cast<int64>(beforeResume));
  EXPECT_GE(pB->m_Stopwatch, static_cast<int64>(beforeResume));

  // Reset from the root clears every node but leaves the open entries open.
  pRoot->Reset();
  for (CKProfNode* p : {pRoot, pA, pB, pC}) {
    EXPECT_TRUE(Snapshot(p) == Figures{}) << p->m_pszName;
  }
  // Reset clears figures, not the recursion count, so scopes that are open at the time can still
  // be left in the normal way.
  EXPECT_EQ(pC->m_nRecursions, 1);
  EXPECT_EQ(pB->m_nRecursions, 1);
  // Closes the two entries made before the pause. If they stayed open, the entries made by the
  // next RunFrame would count as nested and would not start intervals of their own.
  pC->ExitScope();
  pB->ExitScope();

  // From a child, only it, its later siblings and their subtrees are covered.
  RunFrame(*profile, 10, {{pA, 5, 1}, {pB, 3, 1}, {pC, 2, 1}});
  pA->ResetPeak();  // pA has no later sibling (pB is first in the list)
  EXPECT_EQ(pA->m_PeakFrameTicks, 0);
  EXPECT_EQ(pC->m_PeakFrameTicks, 0);
  EXPECT_EQ(pB->m_PeakFrameTicks, 3000000);
  // The walk follows the sibling links from pB to pA and goes down into their children, but never
  // up. The root therefore keeps its peak of 10 ms, which is 10000000 ticks.
  pB->ResetPeak();  // pB's chain includes pA
  EXPECT_EQ(pB->m_PeakFrameTicks, 0);
  EXPECT_EQ(pRoot->m_PeakFrameTicks, 10000000);
}

// ---------------------------------------------------------------------------
// Profile object
// ---------------------------------------------------------------------------
TEST(KProfile, BudgetGroupTableNamesAndColours) {
  auto profile = NewProfile();
  // The position of a name is its group id, for example FileIO at 3 and Netcode at 6. A group
  // added to the enum without a name here leaves a null entry and fails the comparison.
  static const char* const kNames[KPROF_BUDGETGROUP_MAX] = {
      "Unbudgeted",    "Dormant",         "Widgetry",     "FileIO",       "ClientModule",
      "ShellFrontend", "Netcode",         "Ciphering",    "OverlayPaint", "OverlayKeys",
      "Interproc",     "OverlayFrontend", "CallbackPump", "LogWriter",    "Tasks/Fibers",
      "PeerLink",      "ServerLoop",      "Broadcasting", "WorkerItem",   "CouchMode"};
  ASSERT_NE(profile->m_pBudgetGroups, nullptr);
  for (int i = 0; i < KPROF_BUDGETGROUP_MAX; ++i) {
    EXPECT_STREQ(profile->m_pBudgetGroups[i].pszGroupName, kNames[i]);
    // Groups start with flags 0xffff, so flags added by a scope would not show. Tests that check
    // such flags first set the group's flags to 0.
    EXPECT_EQ(profile->m_pBudgetGroups[i].nBudgetFlags, 0xffff);
    EXPECT_EQ(profile->BudgetGroupNameToBudgetGroupID(kNames[i]), i);
  }
  EXPECT_EQ(profile->BudgetGroupNameToBudgetGroupID("logwriter"), 13);
  EXPECT_EQ(profile->BudgetGroupNameToBudgetGroupID("TASKS/FIBERS"), 14);
  // An unknown name gives 0, which is also the id of "Unbudgeted", so the caller cannot tell the
  // two apart from the result.
  EXPECT_EQ(profile->BudgetGroupNameToBudgetGroupID("NoSuchGroup"), 0);

  // The rows include ids 63 and 64, which lie past the twenty named groups and still get a colour.
  // Id 64 gives the same grey as id 0.
  struct Colour {
    int group, r, g, b;
  } colours[] = {{0, 160, 160, 160},  {1, 255, 160, 160},  {7, 255, 255, 255},  {8, 160, 160, 191},
                 {13, 255, 160, 223}, {19, 255, 223, 160}, {63, 223, 223, 223}, {64, 160, 160, 160}};
  for (const Colour& c : colours) {
    // The start value -1 is not a colour component, so an output that the call leaves unwritten
    // fails the check.
    int r = -1, g = -1, b = -1, a = -1;
    profile->GetBudgetGroupColor(static_cast<EKProfBugdetGroup>(c.group), r, g, b, a);
    EXPECT_EQ(r, c.r) << c.group;
    EXPECT_EQ(g, c.g) << c.group;
    EXPECT_EQ(b, c.b) << c.group;
    EXPECT_EQ(a, 255) << c.group;
  }
}

TEST(KProfile, AddBudgetGroupNameRejectsBadGroupsAndMissingTable) {
  SpewCapture spew;
  auto profile = NewProfile();
  // Adding a name to a group that already has one replaces both its name and its flags.
  profile->AddBudgetGroupName(KPROF_BUDGETGROUP_FILEIO, 7, "Disk");
  EXPECT_STREQ(profile->m_pBudgetGroups[3].pszGroupName, "Disk");
  EXPECT_EQ(profile->m_pBudgetGroups[3].nBudgetFlags, 7);
  profile->AddBudgetGroupName(KPROF_BUDGETGROUP_MAX, 1, "Over");
  // A negative id is refused by the same assertion as one that is too large, so the count expected
  // below is 2.
  profile->AddBudgetGroupName(static_cast<EKProfBugdetGroup>(-1), 1, "Negative");
  EXPECT_EQ(spew.CountAsserts("Assertion Failed: eGroup < KPROF_BUDGETGROUP_MAX"), 2);
  // CreateBudgetGroups asserts when a table exists, then installs a new one without freeing the
  // old. The pointer is kept here because nothing else refers to the old table afterwards.
  KProfBudgetGroup* pOld = profile->m_pBudgetGroups;
  profile->CreateBudgetGroups();  // a second table replaces the first
  EXPECT_EQ(spew.CountAsserts("Assertion Failed: m_pBudgetGroups == NULL"), 1);
  EXPECT_NE(profile->m_pBudgetGroups, pOld);
  EXPECT_STREQ(profile->m_pBudgetGroups[3].pszGroupName, "FileIO");
  EXPECT_STREQ(pOld[3].pszGroupName, "Disk");  // abandoned, untouched
  // Each group name is an array allocation of its own, so the names must be deleted before the
  // table that holds their pointers.
  for (int i = 0; i < KPROF_BUDGETGROUP_MAX; ++i) delete[] pOld[i].pszGroupName;
  delete[] pOld;
  // Term leaves the profile without a table, and adding a name then only asserts.
  profile->Term();
  profile->AddBudgetGroupName(KPROF_BUDGETGROUP_FILEIO, 1, "Late");
  EXPECT_EQ(spew.CountAsserts("Assertion Failed: m_pBudgetGroups"), 2);  // the NULL one above + this
}

TEST(KProfile, CountersFindIgnoringCaseAndShareASpareWhenFull) {
  SpewCapture spew;
  auto profile = NewProfile();
  // The returned pointer refers to the stored value itself. Callers change the counter through it,
  // and the queries by index see the change.
  int* pFrames = profile->FindOrCreateCounter("Frames", COUNTER_GROUP_DEFAULT);
  EXPECT_EQ(*pFrames, 0);
  *pFrames = 5;
  EXPECT_EQ(profile->FindOrCreateCounter("frames", COUNTER_GROUP_DEFAULT), pFrames);
  EXPECT_EQ(profile->GetNumCounters(), 1);
  int value = -1;
  EXPECT_STREQ(profile->GetCounterNameAndValue(0, value), "Frames");
  EXPECT_EQ(value, 5);

  // "Frames" plus these 254 names make 255 counters. The last one passes the check m_NumCounters+1
  // < MAXCOUNTERS with 254 + 1 = 255, the next would need 256 and is refused, so one slot of the
  // table stays unused.
  for (int i = 1; i < 255; ++i)
    profile->FindOrCreateCounter(("c" + std::to_string(i)).c_str(), static_cast<CounterGroup_t>(i % 3));
  EXPECT_EQ(profile->GetNumCounters(), 255);
  EXPECT_EQ(spew.CountAsserts("m_NumCounters+1 < MAXCOUNTERS"), 0);
  // A full table still gives the caller a usable pointer, but the counter is not listed and the
  // count stays at 255.
  int* pSpare = profile->FindOrCreateCounter("one too many", COUNTER_GROUP_DEFAULT);
  EXPECT_EQ(spew.CountAsserts("Assertion Failed: m_NumCounters+1 < MAXCOUNTERS"), 1);
  EXPECT_EQ(profile->GetNumCounters(), 255);
  auto other = NewProfile();
  for (int i = 0; i < 255; ++i)
    other->FindOrCreateCounter(("o" + std::to_string(i)).c_str(), COUNTER_GROUP_DEFAULT);
  EXPECT_EQ(other->FindOrCreateCounter("spare", COUNTER_GROUP_DEFAULT), pSpare);  // shared by all profiles
  // A counter that exists is still found when the table is full.
  EXPECT_EQ(profile->FindOrCreateCounter("FRAMES", COUNTER_GROUP_DEFAULT), pFrames);
  // One assertion comes from each profile's overflow. The lookup of "FRAMES" adds none, because
  // existing names are searched before the check for room.
  EXPECT_EQ(spew.CountAsserts("m_NumCounters+1 < MAXCOUNTERS"), 2);
}

TEST(KProfile, ResetCountersComparesEightBitGroups) {
  auto profile = NewProfile();
  int* pLow = profile->FindOrCreateCounter("low", static_cast<CounterGroup_t>(2));
  int* pNeg = profile->FindOrCreateCounter("neg", static_cast<CounterGroup_t>(-3));
  // The group is stored in a signed eight-bit field: 300 - 256 = 44, while -3 fits and stays as it
  // is.
  int* pWide = profile->FindOrCreateCounter("wide", static_cast<CounterGroup_t>(300));  // kept as 44
  *pLow = *pNeg = *pWide = 9;
  EXPECT_EQ(profile->GetCounterGroup(1), -3);
  EXPECT_EQ(profile->GetCounterGroup(2), 44);
  // The argument is not narrowed the way the stored group was. 300 is compared with 44, nothing
  // matches, and the counter keeps its 9.
  profile->ResetCounters(static_cast<CounterGroup_t>(300));
  EXPECT_EQ(*pWide, 9);
  profile->ResetCounters(static_cast<CounterGroup_t>(-3));
  EXPECT_EQ(*pNeg, 0);
  EXPECT_EQ(*pLow, 9);
  // Only the stored value 44 reaches the counter that was created with group 300.
  profile->ResetCounters(static_cast<CounterGroup_t>(44));
  EXPECT_EQ(*pWide, 0);
  EXPECT_EQ(profile->GetCounterValue(0), 9);
}

TEST(KProfile, CounterQueriesOutOfRangeAssertAndAnswerNothing) {
  SpewCapture spew;
  auto profile = NewProfile();
  *profile->FindOrCreateCounter("only", static_cast<CounterGroup_t>(5)) = 3;
  // With one counter in the table these are an index below the range, the first one past the end,
  // and one far beyond it.
  for (int index : {-1, 1, 256}) {
    // A nonzero start value shows that the failed query sets the output to 0 and does not merely
    // leave it alone.
    int value = 77;
    EXPECT_EQ(profile->GetCounterName(index), nullptr);
    EXPECT_EQ(profile->GetCounterValue(index), 0);
    EXPECT_EQ(profile->GetCounterNameAndValue(index, value), nullptr);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(profile->GetCounterGroup(index), 0);
  }
  // Four queries assert once for each of the three bad indices, which makes 12.
  EXPECT_EQ(spew.CountAsserts("Assertion Failed: index >= 0 && index < m_NumCounters"), 12);
  EXPECT_STREQ(profile->GetCounterName(0), "only");
  EXPECT_EQ(profile->GetCounterGroup(0), 5);
}

namespace {
// The handler does nothing, as the test only needs objects with distinct addresses to register.
struct Handler : IKProfileCallbackHandler {
  void OnKProfileEvent(CKProfile*, int) override {}
};
}  // namespace

TEST(KProfile, CallbackHandlersAreKeptOnceInOrder) {
  auto profile = NewProfile();
  Handler h1, h2, h3;
  profile->RegisterCallbackHandler(&h1);
  profile->RegisterCallbackHandler(&h2);
  // Registering h1 again neither adds a second entry nor moves the first, so the order is h1, h2,
  // h3.
  profile->RegisterCallbackHandler(&h1);
  profile->RegisterCallbackHandler(&h3);
  ASSERT_EQ(profile->m_CallbackHandlers.size(), 3u);
  EXPECT_EQ(profile->m_CallbackLock.GetOwnerId(), 0u);  // released
  profile->UnregisterCallbackHandler(&h2);
  Handler never;
  // Removing a handler that was never registered leaves the list unchanged. The earlier removal of
  // h2 closed the gap without changing the order of the others.
  profile->UnregisterCallbackHandler(&never);
  ASSERT_EQ(profile->m_CallbackHandlers.size(), 2u);
  EXPECT_EQ(profile->m_CallbackHandlers[0], &h1);
  EXPECT_EQ(profile->m_CallbackHandlers[1], &h3);
}

TEST(KProfile, FindNodeSearchesSiblingsThenChildren) {
  auto profile = NewProfile();
  CKProfNode* pRoot = profile->m_pRootNode;
  // Root -> [B, A] (newest first); "X" under both, "Y" only under B, the
  // first sibling, whose subtree a search that stopped after the sibling
  // chain would never reach.
  static const char kX1[] = "X", kX2[] = "X", kY[] = "Y";
  CKProfNode* pA = pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  CKProfNode* pB = pRoot->GetSubNode(kB, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  // The two names are equal in text but differ in address. The nodes are told apart by the pointer
  // returned here, while FindNode compares the text.
  CKProfNode* pXunderA = pA->GetSubNode(kX1, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  CKProfNode* pXunderB = pB->GetSubNode(kX2, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  CKProfNode* pY = pB->GetSubNode(kY, 0, KPROF_BUDGETGROUP_UNBUDGETED);

  EXPECT_EQ(profile->FindNode(pRoot, "Root"), pRoot);
  EXPECT_EQ(profile->FindNode(pRoot, "A"), pA);
  // Y can be reached only by going down into B after the sibling chain B, A has been searched.
  EXPECT_EQ(profile->FindNode(pRoot, "Y"), pY);
  // From B the chain B, A is searched before B's children: A's X comes first.
  EXPECT_EQ(profile->FindNode(pRoot, "X"), pXunderA);
  EXPECT_EQ(profile->FindNode(pY, "X"), pXunderB);    // Y's sibling
  EXPECT_EQ(profile->FindNode(pRoot, "x"), nullptr);  // case-sensitive
  EXPECT_EQ(profile->FindNode(pRoot, "Z"), nullptr);

  // A nameless node is reported against the header, like the reports' name
  // reads, and the search goes on past it.
  SpewCapture spew;
  // The name is an allocation owned by the node, so the pointer is saved and put back after the
  // search. Otherwise the copy would be lost.
  char* pszB = pB->m_pszName;
  pB->m_pszName = nullptr;
  EXPECT_EQ(profile->FindNode(pB, "Y"), pY);
  pB->m_pszName = pszB;
  auto asserts = spew.Asserts();
  // The search from pB reads each name once, so the nameless node gives a single assertion.
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_NE(asserts[0].find("public/plinth/kprof ("), std::string::npos) << asserts[0];
  EXPECT_NE(asserts[0].find("Assertion Failed: m_pszName"), std::string::npos) << asserts[0];
}

TEST(KProfile, BudgetGroupQueriesOverTheTree) {
  auto profile = NewProfile();
  CKProfNode* pRoot = profile->m_pRootNode;
  CKProfNode* pIdle = pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_DORMANT);
  CKProfNode* pWork = pIdle->GetSubNode(kB, 0, KPROF_BUDGETGROUP_NETCODE);
  // The search starts at the root's child because the root itself is in group 0 and would not
  // belong to group 1.
  EXPECT_FALSE(profile->BProfileHasNodesOutsideBudgetGroup_Recursive(pRoot->m_pChild, 1));  // no entries yet
  RunFrame(*profile, 10, {{pIdle, 6, 1}});
  // The Netcode node exists below the dormant one but has never been entered, so it does not count
  // yet.
  EXPECT_FALSE(profile->BProfileHasNodesOutsideBudgetGroup_Recursive(pRoot->m_pChild, 1));
  RunFrame(*profile, 10, {{pIdle, 6, 1}, {pWork, 2, 1}});
  EXPECT_TRUE(profile->BProfileHasNodesOutsideBudgetGroup_Recursive(pRoot->m_pChild, 1));
  EXPECT_FALSE(profile->BProfileHasNodesOutsideBudgetGroup_Recursive(nullptr, 1));

  // Current-frame time outside group 1: root 10 - 6, plus the netcode node's 2.
  pRoot->EnterScope(nullptr);
  pRoot->ExitScope();
  pRoot->SetCurFrameTime(10);
  for (CKProfNode* p : {pIdle, pWork}) {
    // Each node gets a call in the current frame as well as a time. The frame is not marked,
    // because a mark would move these figures out of the current frame.
    p->EnterScope(nullptr);
    p->ExitScope();
  }
  pIdle->SetCurFrameTime(6);
  pWork->SetCurFrameTime(2);
  EXPECT_DOUBLE_EQ(profile->GetFrameTimeOutsideBudgetGroup_Recursive(pRoot, KPROF_BUDGETGROUP_DORMANT), 6.0);
  // Each node counts with its own time less its children's: the root 10 - 6 = 4 and the dormant
  // node 6 - 2 = 4. The Netcode node's 2 ms are left out, which gives 8.
  EXPECT_DOUBLE_EQ(profile->GetFrameTimeOutsideBudgetGroup_Recursive(pRoot, KPROF_BUDGETGROUP_NETCODE), 8.0);
  EXPECT_DOUBLE_EQ(profile->GetFrameTimeOutsideBudgetGroup_Recursive(nullptr, KPROF_BUDGETGROUP_NETCODE),
                   0.0);
}

TEST(KProfile, TermFreesGroupsCountersAndNodes) {
  auto profile = NewProfile();
  CKProfNode* pRoot = profile->m_pRootNode;
  CKProfNode* pA = pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  pA->GetSubNode(kB, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  profile->FindOrCreateCounter("n", COUNTER_GROUP_DEFAULT);
  // Puts the profile in the state it has inside a scope, with the current node being one that Term
  // is about to free.
  profile->m_pCurrentNode = pA;
  profile->m_bAtRoot = false;
  profile->Term();
  EXPECT_EQ(pRoot->m_pChild, nullptr);
  // Term frees the nodes below the root but keeps the root itself, so pointers to it remain valid.
  EXPECT_EQ(profile->m_pRootNode, pRoot);
  EXPECT_EQ(profile->GetNumCounters(), 0);
  EXPECT_EQ(profile->m_CounterNames[0], nullptr);
  EXPECT_EQ(profile->m_pBudgetGroups, nullptr);
  EXPECT_EQ(profile->m_pCurrentNode, pRoot);  // never left on a freed node
  EXPECT_EQ(profile->GetThreadID(), 0u);      // never registered
  // The tree can grow again after Term.
  EXPECT_NE(pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_UNBUDGETED), nullptr);
}

// ---------------------------------------------------------------------------
// Validation
// ---------------------------------------------------------------------------
TEST(KProfValidate, EachNodeIsClaimedOnce) {
  auto profile = NewProfile();
  CKProfNode* pRoot = profile->m_pRootNode;
  CKProfNode* pA = pRoot->GetSubNode(kA, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  pRoot->GetSubNode(kB, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  pA->GetSubNode(kC, 0, KPROF_BUDGETGROUP_UNBUDGETED);
  CValidator validator(0, false);
  // The nodes are claimed on behalf of the object on top of the validator's stack, so the profile
  // is pushed before its tree is walked.
  validator.Push("CKProfile", profile.get(), "profile");
  pRoot->Validate(validator, "m_pRootNode");
  EXPECT_EQ(validator.GetCurrentObject(), validator.FindObject(profile.get()));  // every Push popped
  validator.Pop();
  // Four name copies and three child nodes.
  EXPECT_EQ(validator.GetClaimedBlockCount(), 7);
}

TEST(KProfValidate, DeepTreeValidatesInLinearTime) {
  auto profile = NewProfile();
  std::vector<std::string> names;
  // The names are all built before the first is passed on. Nodes are matched by name pointer, and
  // a vector that grows can move short strings to new addresses.
  for (int i = 0; i < 64; ++i) names.push_back("level" + std::to_string(i));
  CKProfNode* pNode = profile->m_pRootNode;
  for (const auto& name : names) {
    pNode->GetSubNode(kB, 0, KPROF_BUDGETGROUP_UNBUDGETED);  // a sibling at every level
    pNode = pNode->GetSubNode(name.c_str(), 0, KPROF_BUDGETGROUP_UNBUDGETED);
  }
  // Walking every path to a node would visit the deepest ones 2^64 times.
  CValidator validator(0, false);
  validator.Push("CKProfile", profile.get(), "profile");
  profile->m_pRootNode->Validate(validator, "m_pRootNode");
  validator.Pop();
  // Each level adds two nodes and two name copies, so 64 levels give 256 blocks. The copy of the
  // root's name makes it 257.
  EXPECT_EQ(validator.GetClaimedBlockCount(), 1 + 4 * 64);
}
