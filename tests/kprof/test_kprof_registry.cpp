// Per-thread profiles: the host operations, the scope protocol, the
// registry of thread profiles (slots, recycling, the full registry) and the
// profiled spew-group check.
#include <gtest/gtest.h>
#include <plinth/dbg.h>
#include <plinth/kprof.h>

#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "kprof_test_util.h"

using namespace QuarlKProf;
using kprof_test::SpewCapture;

namespace {

const char kA[] = "A";
const char kB[] = "B";

// Runs fn on a new thread and waits for it.
void OnNewThread(const std::function<void()>& fn) { std::thread(fn).join(); }

// The count is shared by all threads, so it is read atomically. It counts starts and not profiles:
// a profile started twice adds 2.
int32 RunningCount() { return __atomic_load_n(&g_KProfProfilesRunningCount, __ATOMIC_SEQ_CST); }

// Runs a scenario in a fresh process (a re-executed test binary), so the
// registry holds only the threads the scenario makes. The child's exit
// status carries the verdict; gtest failures are printed by the child.
#define EXPECT_IN_FRESH_PROCESS(body)                   \
  do {                                                  \
    GTEST_FLAG_SET(death_test_style, "threadsafe");     \
    EXPECT_EXIT(                                        \
        {                                               \
          body;                                         \
          fflush(stdout);                               \
          _exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                              \
        ::testing::ExitedWithCode(0), "");              \
  } while (0)

// Threads that register their profile and stay alive until released.
class LiveThreads {
 public:
  // Releases the threads even when a failed ASSERT leaves the test early. They wait on this
  // object's mutex and condition variable, so they must be joined before those are destroyed. A
  // second Release finds no threads left to join.
  ~LiveThreads() { Release(); }
  // Starts n threads (small stacks) and waits until each has its profile.
  void Start(int n) {
    int target = 0;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      // Counts on from the threads already registered, so Start can be called several times. With
      // 2 registered and n = 3 it waits for 5.
      target = m_nRegistered + n;
    }
    for (int i = 0; i < n; ++i) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      // The registry test needs 511 threads at once, and 256 KiB each keeps their stacks to about
      // 128 MiB in total. std::thread offers no way to set this, hence the direct use of pthreads.
      pthread_attr_setstacksize(&attr, 256 * 1024);
      pthread_t thread;
      int rc = pthread_create(&thread, &attr, &LiveThreads::Main, this);
      pthread_attr_destroy(&attr);
      // Returns from Start when a thread cannot be created. Going on to the wait would block for
      // ever, as the target could not be reached.
      ASSERT_EQ(rc, 0);
      m_threads.push_back(thread);
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [&] { return m_nRegistered == target; });
  }
  void Release() {
    {
      // The flag is changed under the mutex so that a thread which has just tested it, but is not
      // yet waiting, cannot miss the wake-up.
      std::lock_guard<std::mutex> hold(m_mutex);
      m_bRelease = true;
    }
    m_cv.notify_all();
    for (pthread_t t : m_threads) pthread_join(t, nullptr);
    m_threads.clear();
  }
  // Returns a copy made under the lock, in the order in which the threads reported. That matches
  // the slot order only if the threads were started one at a time.
  std::vector<CKProfile*> Profiles() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_profiles;
  }

 private:
  static void* Main(void* pv) {
    LiveThreads* self = static_cast<LiveThreads*>(pv);
    // The first call on a thread creates and registers its profile. It comes before the lock is
    // taken, so threads started together also register at the same time.
    CKProfile* pProfile = GetCurrentThreadKProfile();
    std::unique_lock<std::mutex> lock(self->m_mutex);
    self->m_profiles.push_back(pProfile);
    ++self->m_nRegistered;
    self->m_cv.notify_all();
    // The wait gives up the mutex while it sleeps, which lets the other threads report. The thread
    // then stays alive, and its registry slot with it, until Release.
    self->m_cv.wait(lock, [&] { return self->m_bRelease; });
    return nullptr;
  }
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_nRegistered = 0;
  // Never set back to false, so threads started after Release would end at once.
  bool m_bRelease = false;
  std::vector<pthread_t> m_threads;
  // The profiles are not owned here, and the list keeps the pointers of threads that have already
  // ended.
  std::vector<CKProfile*> m_profiles;
};

// Copies the listed pointers into a vector so that tests can compare whole lists. A count of 0
// gives an empty vector.
std::vector<CKProfile*> Snapshot() {
  CKProfileArray array;
  g_KProfManager.GetAllThreadProfiles(&array);
  return std::vector<CKProfile*>(array.m_ppProfiles, array.m_ppProfiles + array.m_nCount);
}

}  // namespace

// ---------------------------------------------------------------------------
// Host operations
// ---------------------------------------------------------------------------
TEST(KProfHost, StartStopAndFrameMarks) {
  OnNewThread([] {
    CKProfile* pProfile = GetCurrentThreadKProfile();
    CKProfNode* pRoot = pProfile->m_pRootNode;
    // The count covers the whole process, so the checks are made relative to its value at this
    // point.
    int32 base = RunningCount();
    pProfile->StopProfiling();  // not running: nothing
    EXPECT_EQ(pProfile->m_nEnabled, 0);
    EXPECT_EQ(RunningCount(), base);
    pProfile->MarkFrame();  // not running: nothing
    EXPECT_EQ(pProfile->m_nFramesSampled, 0);

    pProfile->StartProfiling();
    // Starts nest: the profile runs until it has been stopped as often as it was started, while
    // each start adds 1 to the process-wide count.
    pProfile->StartProfiling();
    EXPECT_TRUE(pProfile->IsProfiling());
    EXPECT_EQ(pProfile->m_nEnabled, 2);
    EXPECT_EQ(RunningCount(), base + 2);
    EXPECT_EQ(pRoot->m_nRecursions, 1);  // only the first start opens the root
    pProfile->MarkFrame();
    pProfile->MarkFrame();
    EXPECT_EQ(pProfile->m_nFramesSampled, 2);
    // Each mark closes the root's entry, moves its figures and opens it again. Without the closing
    // exit its time would be dropped, because an interval that is open when its node is marked is
    // not booked.
    EXPECT_EQ(pRoot->m_nCallsAllFrames, 2);
    EXPECT_GT(pRoot->m_TicksAllFrames, 0);
    EXPECT_EQ(pRoot->m_nRecursions, 1);
    pProfile->StopProfiling();
    EXPECT_EQ(pRoot->m_nRecursions, 1);
    pProfile->StopProfiling();
    EXPECT_EQ(pRoot->m_nRecursions, 0);
    EXPECT_FALSE(pProfile->IsProfiling());
    EXPECT_EQ(RunningCount(), base);
  });
}

// ---------------------------------------------------------------------------
// Scope protocol
// ---------------------------------------------------------------------------
TEST(KProfScope, NothingRunsWhileNoProfileRuns) {
  // The scope is skipped only if nothing in the whole process is profiling, so this test relies on
  // the others having balanced their starts and stops.
  ASSERT_EQ(RunningCount(), 0);
  OnNewThread([] {
    { KPROF_SCOPE(kA, 0, KPROF_BUDGETGROUP_NETCODE, 4); }
    // Reads the thread's slot directly. GetCurrentThreadKProfile would create the profile whose
    // absence is being checked.
    EXPECT_EQ(g_KProfile.Get(), nullptr);  // no profile was created
  });
}

TEST(KProfScope, StoppedProfileAtRootEntersNothing) {
  CKProfile* pMain = GetCurrentThreadKProfile();
  pMain->StartProfiling();  // some profile runs in the process
  OnNewThread([] {
    // The guard is declared without the macro so that the test can ask what it did. The main
    // thread's start makes it go on to this thread's profile, which is created but neither running
    // nor inside a scope.
    KProfScopeGuard guard(kA, 0, KPROF_BUDGETGROUP_NETCODE, 4);
    CKProfile* pProfile = static_cast<CKProfile*>(g_KProfile.Get());
    ASSERT_NE(pProfile, nullptr);  // created on the way
    EXPECT_EQ(guard.GetProfile(), pProfile);
    EXPECT_FALSE(guard.BEntered());
    EXPECT_EQ(pProfile->m_pRootNode->m_pChild, nullptr);
    EXPECT_NE(pProfile->GetThreadID(), 0u);
    EXPECT_EQ(pProfile->GetThreadID(), ThreadGetCurrentId());
  });
  // Comes after the other thread has been joined, so the process-wide count stayed above zero for
  // the whole of its run.
  pMain->StopProfiling();
}

TEST(KProfScope, NestingRecursionAndBudgetFlags) {
  OnNewThread([] {
    CKProfile* pProfile = GetCurrentThreadKProfile();
    // The group starts with flags 0xffff, which would hide flags added by the scopes, so they are
    // cleared first.
    pProfile->AddBudgetGroupName(KPROF_BUDGETGROUP_NETCODE, 0, "Netcode");
    pProfile->StartProfiling();
    CKProfNode* pRoot = pProfile->m_pRootNode;
    CKProfNode *pOuterA = nullptr, *pInnerA = nullptr;
    {
      KPROF_SCOPE(kA, 0, KPROF_BUDGETGROUP_NETCODE, 0x10);
      pOuterA = pProfile->m_pCurrentNode;
      EXPECT_FALSE(pProfile->m_bAtRoot);
      {
        KPROF_SCOPE(kA, 0, KPROF_BUDGETGROUP_NETCODE, 0);  // direct recursion: same node
        EXPECT_EQ(pProfile->m_pCurrentNode, pOuterA);
        EXPECT_EQ(pOuterA->m_nRecursions, 2);
        {
          KPROF_SCOPE(kB, 0, KPROF_BUDGETGROUP_UNBUDGETED, 4);
          {
            // Children are looked up under the current node, which is B here. The same name
            // pointer therefore gives a new node below B, not the outer A.
            KPROF_SCOPE(kA, 0, KPROF_BUDGETGROUP_NETCODE, 0);
            pInnerA = pProfile->m_pCurrentNode;
          }
        }
      }
      EXPECT_EQ(pProfile->m_pCurrentNode, pOuterA);
    }
    EXPECT_TRUE(pProfile->m_bAtRoot);
    EXPECT_EQ(pProfile->m_pCurrentNode, pRoot);
    ASSERT_NE(pInnerA, nullptr);
    EXPECT_NE(pInnerA, pOuterA);
    EXPECT_STREQ(pInnerA->m_pParent->m_pszName, "B");
    EXPECT_EQ(pInnerA->m_pParent->m_pParent, pOuterA);
    EXPECT_EQ(pOuterA->m_pParent, pRoot);
    // The outer scope and its direct recursion count on this node. The entry below B counts on the
    // other one.
    EXPECT_EQ(pOuterA->m_nCallsThisFrame, 2);
    EXPECT_EQ(pOuterA->m_nRecursions, 0);
    EXPECT_EQ(pInnerA->m_pParent->m_nBudgetGroupId, KPROF_BUDGETGROUP_NETCODE);  // B inherited it
    // Flags of every scope land on its node's group: 0x10 | 4 (from B).
    EXPECT_EQ(pProfile->m_pBudgetGroups[KPROF_BUDGETGROUP_NETCODE].nBudgetFlags, 0x14);
    pProfile->StopProfiling();
  });
}

// The one-word scopes: the given name, or the enclosing function's, with
// the parent's budget group and no flags.
void OneWordScopedFunction(CKProfNode** ppNode) {
  // The macro takes its name from the function that contains it, so it needs a named function of
  // its own and not the test's lambda.
  PLINTH_PROFILE_FUNCTION();
  *ppNode = GetCurrentThreadKProfile()->m_pCurrentNode;
}

TEST(KProfScope, OneWordScopesTakeTheDefaults) {
  OnNewThread([] {
    CKProfile* pProfile = GetCurrentThreadKProfile();
    pProfile->StartProfiling();
    CKProfNode *pNamed = nullptr, *pFunction = nullptr;
    {
      KPROF_SCOPE(kA, 0, KPROF_BUDGETGROUP_NETCODE, 0);
      // Shares a block with the scope above and is destroyed first, so the two are left in the
      // right order, inner before outer.
      PLINTH_PROFILE_SCOPE("one word");
      pNamed = pProfile->m_pCurrentNode;
      OneWordScopedFunction(&pFunction);
    }
    ASSERT_NE(pNamed, nullptr);
    ASSERT_NE(pFunction, nullptr);
    EXPECT_STREQ(pNamed->m_pszName, "one word");
    EXPECT_STREQ(pFunction->m_pszName, "OneWordScopedFunction");
    EXPECT_EQ(pFunction->m_pParent, pNamed);
    EXPECT_EQ(pNamed->m_nBudgetGroupId, KPROF_BUDGETGROUP_NETCODE);
    EXPECT_EQ(pFunction->m_nCallsThisFrame, 1);
    pProfile->StopProfiling();
  });
}

TEST(KProfScope, ScopeOpenAcrossAStopIsStillLeft) {
  OnNewThread([] {
    CKProfile* pProfile = GetCurrentThreadKProfile();
    pProfile->StartProfiling();
    CKProfNode* pA = nullptr;
    {
      KPROF_SCOPE(kA, 0, KPROF_BUDGETGROUP_NETCODE, 0);
      pA = pProfile->m_pCurrentNode;
      // Stops the profile with the scope still open. The scope has to be left all the same, or the
      // node would keep its recursion count and the profile would stay on it instead of returning
      // to the root.
      pProfile->StopProfiling();
      EXPECT_EQ(pA->m_nRecursions, 1);
    }
    EXPECT_EQ(pA->m_nRecursions, 0);
    EXPECT_EQ(pProfile->m_pCurrentNode, pProfile->m_pRootNode);
    EXPECT_TRUE(pProfile->m_bAtRoot);
  });
}

TEST(KProfScope, NullScopeNameIsReportedNotACrash) {
  OnNewThread([] {
    SpewCapture spew;
    CKProfile* pProfile = GetCurrentThreadKProfile();
    pProfile->StartProfiling();
    CKProfNode* pNameless = nullptr;
    {
      // The null pointer serves as the lookup key like any other and gets a child node of its own.
      // The scope nested inside shows that this node can also be a parent.
      KPROF_SCOPE(nullptr, 0, KPROF_BUDGETGROUP_NETCODE, 0);
      pNameless = pProfile->m_pCurrentNode;
      { KPROF_SCOPE(kA, 0, KPROF_BUDGETGROUP_NETCODE, 0); }
    }
    pProfile->StopProfiling();
    ASSERT_NE(pNameless, pProfile->m_pRootNode);
    EXPECT_EQ(pNameless->m_pvOrigNameAddress, nullptr);
    // The stored copy is an empty string and not null, so code that reads the name needs no
    // special case.
    EXPECT_STREQ(pNameless->m_pszName, "");
    ASSERT_NE(pNameless->m_pChild, nullptr);
    EXPECT_EQ(pNameless->m_pChild->m_nCallsThisFrame, 1);
    EXPECT_EQ(pProfile->m_pCurrentNode, pProfile->m_pRootNode);
    auto asserts = spew.Asserts();
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_NE(asserts[0].find("public/plinth/kprof ("), std::string::npos) << asserts[0];
    EXPECT_NE(asserts[0].find("Assertion Failed: m_pvOrigNameAddress"), std::string::npos) << asserts[0];
  });
}

TEST(KProfScope, SpewGroupCheckIsAProfiledScope) {
  OnNewThread([] {
    CKProfile* pProfile = GetCurrentThreadKProfile();
    // Clears the default flags so that the value 4 checked at the end can only come from the
    // profiled scope.
    pProfile->AddBudgetGroupName(KPROF_BUDGETGROUP_LOGWRITER, 0, "LogWriter");
    IsSpewActive("kprof_test_group", 1);  // not running: nothing recorded
    EXPECT_EQ(pProfile->FindNode(pProfile->m_pRootNode, "IsSpewActive"), nullptr);
    pProfile->StartProfiling();
    IsSpewActive("kprof_test_group", 1);
    IsSpewActive("kprof_test_group", 2);
    IsLogActive("kprof_test_group", 1);  // not profiled
    pProfile->StopProfiling();
    CKProfNode* pNode = pProfile->FindNode(pProfile->m_pRootNode, "IsSpewActive");
    ASSERT_NE(pNode, nullptr);
    EXPECT_EQ(pNode->m_pParent, pProfile->m_pRootNode);
    // The calls with levels 1 and 2 share one node. The call before the start and the one to
    // IsLogActive add nothing, and as no frame was marked both calls are still in the current
    // frame.
    EXPECT_EQ(pNode->m_nCallsThisFrame, 2);
    EXPECT_EQ(pNode->m_nBudgetGroupId, KPROF_BUDGETGROUP_LOGWRITER);
    EXPECT_EQ(pProfile->m_pBudgetGroups[KPROF_BUDGETGROUP_LOGWRITER].nBudgetFlags, 4);
  });
}

// ---------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------
TEST(KProfRegistryDeathTest, SnapshotsListOccupiedSlotsInOrder) {
  // The body is a macro argument, so a comma in it must stand inside parentheses. Braces alone do
  // not keep the preprocessor from splitting it.
  EXPECT_IN_FRESH_PROCESS({
    CKProfileArray empty;
    g_KProfManager.GetAllThreadProfiles(&empty);
    EXPECT_EQ(empty.m_nCount, 0);
    EXPECT_EQ(empty.m_ppProfiles, nullptr);
    g_KProfManager.GetAllThreadProfiles(nullptr);

    g_KProfManager.m_bFlagNewThreads = true;
    LiveThreads threads;
    for (int i = 0; i < 3; ++i) threads.Start(1);  // one at a time: known slots
    std::vector<CKProfile*> expected = threads.Profiles();
    EXPECT_EQ(Snapshot(), expected);
    for (int i = 0; i < 3; ++i) {
      KProfThreadEntry* pEntry = g_KProfManager.m_pEntries[i];
      ASSERT_NE(pEntry, nullptr);
      EXPECT_EQ(pEntry->pProfile, expected[i]);
      EXPECT_EQ(expected[i]->m_pThreadEntry, pEntry);
      EXPECT_EQ(expected[i]->GetThreadID(), pEntry->nThreadId);
      // The first flag is set because m_bFlagNewThreads was true when these threads registered.
      // The second is unaffected by it.
      EXPECT_TRUE(pEntry->abHostFlags[0]);
      EXPECT_FALSE(pEntry->abHostFlags[1]);
    }
    threads.Release();
    EXPECT_EQ(Snapshot().size(), 3u);  // ended threads stay listed until recycled
  });
}

// Run in this process (not a fresh one) so that the leak checker of an
// address-sanitizer build sees a pointer array lost by the refill.
TEST(KProfRegistry, RefilledSnapshotKeepsOnlyItsLatestArray) {
  CKProfile* pMine = GetCurrentThreadKProfile();
  CKProfileArray array;
  // Fills the same array object twice, so the second call has to let go of the pointer array made
  // by the first.
  for (int i = 0; i < 2; ++i) {
    g_KProfManager.GetAllThreadProfiles(&array);
    // Only a lower bound can be checked in this process, because ended threads of other tests may
    // still be listed.
    ASSERT_GE(array.m_nCount, 1);
    EXPECT_NE(std::find(array.m_ppProfiles, array.m_ppProfiles + array.m_nCount, pMine),
              array.m_ppProfiles + array.m_nCount);
  }
}

TEST(KProfRegistryDeathTest, EndedThreadSlotIsRecycledWithOneStop) {
  EXPECT_IN_FRESH_PROCESS({
    CKProfile* pEnded = nullptr;
    OnNewThread([&] {
      pEnded = GetCurrentThreadKProfile();
      pEnded->StartProfiling();
      // The thread ends with two starts that were never stopped, and its end does not correct the
      // process-wide count, which stays at 2 until the slot is reused.
      pEnded->StartProfiling();
    });
    EXPECT_EQ(RunningCount(), 2);
    ASSERT_EQ(Snapshot(), std::vector<CKProfile*>{pEnded});
    CKProfile* pNew = nullptr;
    OnNewThread([&] { pNew = GetCurrentThreadKProfile(); });
    EXPECT_EQ(RunningCount(), 1);  // one stop, not two
    // The ended thread's slot now holds the new thread's profile.
    EXPECT_EQ(Snapshot(), std::vector<CKProfile*>{pNew});
    EXPECT_EQ(g_KProfManager.m_pEntries[0]->pProfile, pNew);
  });
}

TEST(KProfRegistryDeathTest, FullRegistryAssertsOnceAndStillProfiles) {
  EXPECT_IN_FRESH_PROCESS({
    SpewCapture spew;
    GetCurrentThreadKProfile();  // the main thread holds slot 0
    LiveThreads threads;
    threads.Start(MAX_THREADS_TO_KPROF_AT_ONCE - 1);  // 512 live profiled threads
    EXPECT_EQ(Snapshot().size(), 512u);
    EXPECT_EQ(spew.CountAsserts("No room for new profile"), 0);

    OnNewThread([&] {  // the 513th
      // No slot is free, so the thread gets a profile that works but is not entered in the
      // registry. Its thread id stays 0 for that reason.
      CKProfile* pProfile = GetCurrentThreadKProfile();
      EXPECT_EQ(
          spew.CountAsserts("Assertion Failed: No room for new profile in kprof thread profile list, grow "
                            "MAX_THREADS_TO_KPROF_AT_ONCE"),
          1);
      auto asserts = spew.Asserts();
      ASSERT_EQ(asserts.size(), 1u);
      EXPECT_NE(asserts[0].find("public/plinth/kprof ("), std::string::npos) << asserts[0];
      EXPECT_EQ(pProfile->GetThreadID(), 0u);
      // A second call returns the same profile and does not try to register again, so the
      // assertion count is still 1 at the end.
      EXPECT_EQ(GetCurrentThreadKProfile(), pProfile);  // not retried
      pProfile->StartProfiling();
      { KPROF_SCOPE(kA, 0, KPROF_BUDGETGROUP_NETCODE, 0); }
      pProfile->StopProfiling();
      ASSERT_NE(pProfile->m_pRootNode->m_pChild, nullptr);
      EXPECT_EQ(pProfile->m_pRootNode->m_pChild->m_nCallsThisFrame, 1);
      // The snapshot holds the 512 registered profiles only. The profile of this thread has
      // recorded a scope and is still missing from the list.
      std::vector<CKProfile*> all = Snapshot();
      EXPECT_EQ(all.size(), 512u);
      EXPECT_EQ(std::count(all.begin(), all.end(), pProfile), 0);
    });
    EXPECT_EQ(spew.CountAsserts("No room for new profile"), 1);
    threads.Release();
  });
}
